#include "host/d3dx/ik.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora {

namespace {

// Double-precision vectors and turns for the solve: the bend angle comes from
// an arccosine, which loses half its digits near a straight or folded chain
// in single precision.
struct Vec {
    double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double k, Vec a) { return {k * a.x, k * a.y, k * a.z}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Length(Vec a) { return std::sqrt(Dot(a, a)); }
// The part of `v` across the unit direction `u`.
Vec Across(Vec v, Vec u) { return v - Dot(v, u) * u; }

Vec FromFloat(const D3DXVECTOR3& v) { return {v.x, v.y, v.z}; }
D3DXVECTOR3 ToFloat(Vec v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

// A unit quaternion (x, y, z, w) in the D3DX sense: it turns v as
// RotationQuaternion does, which is the Hamilton product q v q*.
struct Turn {
    double x = 0, y = 0, z = 0, w = 1;
};
// About a unit axis, right-handed, as D3DXQuaternionRotationAxis.
Turn AboutAxis(Vec axis, double angle) {
    const double s = std::sin(0.5 * angle);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(0.5 * angle)};
}
// `a`, then `b` (D3DX order): the Hamilton product b a.
Turn Then(const Turn& a, const Turn& b) {
    return {b.w * a.x + b.x * a.w + b.y * a.z - b.z * a.y, b.w * a.y - b.x * a.z + b.y * a.w + b.z * a.x,
            b.w * a.z + b.x * a.y - b.y * a.x + b.z * a.w, b.w * a.w - b.x * a.x - b.y * a.y - b.z * a.z};
}
Turn Inverse(const Turn& q) { return {-q.x, -q.y, -q.z, q.w}; }
Vec Rotate(const Turn& q, Vec v) {
    const Vec u{q.x, q.y, q.z};
    // v + 2 w (u x v) + 2 u x (u x v)
    const Vec t = 2.0 * Cross(u, v);
    return v + q.w * t + Cross(u, t);
}
D3DXQUATERNION ToFloat(const Turn& q) {
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {static_cast<float>(q.x / n), static_cast<float>(q.y / n), static_cast<float>(q.z / n),
            static_cast<float>(q.w / n)};
}

// The shortest turn from unit direction `from` to unit direction `to`; when
// they are opposite, half a turn about `fallback` (a unit axis across both).
Turn Between(Vec from, Vec to, Vec fallback) {
    const Vec axis = Cross(from, to);
    const double sine = Length(axis), cosine = Dot(from, to);
    if (sine < 1e-12) return cosine > 0 ? Turn{} : AboutAxis(fallback, std::numbers::pi);
    return AboutAxis((1.0 / sine) * axis, std::atan2(sine, cosine));
}

// Some unit direction across the unit direction `u`, always the same for the same `u`.
Vec AnyAcross(Vec u) {
    const Vec axis = std::fabs(u.x) <= std::fabs(u.y) && std::fabs(u.x) <= std::fabs(u.z) ? Vec{1, 0, 0}
                     : std::fabs(u.y) <= std::fabs(u.z)                                   ? Vec{0, 1, 0}
                                                                                          : Vec{0, 0, 1};
    const Vec across = Cross(u, axis);
    return (1.0 / Length(across)) * across;
}

bool Finite(const D3DXVECTOR3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

TwoBoneSolution SolveTwoBone(const TwoBoneChain& chain, const D3DXVECTOR3& target, const D3DXVECTOR3& pole,
                             bool keepEndRotation) {
    TwoBoneSolution solution;
    solution.middle = chain.middle;
    solution.end = chain.end;
    if (!Finite(chain.root) || !Finite(chain.middle) || !Finite(chain.end) || !Finite(target) || !Finite(pole))
        return solution;
    const Vec root = FromFloat(chain.root), middle = FromFloat(chain.middle), end = FromFloat(chain.end);
    const Vec upper = middle - root, lower = end - middle;
    const double a = Length(upper), b = Length(lower);
    // Lengths past the float range square to infinity.
    if (!std::isfinite(a * a + b * b) || !(a > 1e-6 * (a + b)) || !(b > 1e-6 * (a + b))) return solution;
    const double tiny = 1e-9 * (a + b);
    const Vec upperDir = (1.0 / a) * upper;

    // Where the end is to go: along the line to the target, as far as the bones reach.
    const Vec toTarget = FromFloat(target) - root;
    const double distance = Length(toTarget);
    Vec aim;
    if (distance > tiny) aim = (1.0 / distance) * toTarget;
    else if (Length(end - root) > tiny) aim = (1.0 / Length(end - root)) * (end - root);
    else aim = upperDir;
    const double reach = std::clamp(distance, std::fabs(a - b), a + b);

    // The side the middle joint is to lie on, across the aim.
    const Vec poleDir = FromFloat(pole);
    const double poleLength = Length(poleDir);
    const Vec poleAcross = Across(poleDir, aim);
    const bool hasPole = Length(poleAcross) > 1e-6 * poleLength && poleLength > 0;

    // 1. The bend, about the hinge the bones span now.
    // Nearly straight (or folded flat) the plane is rounding's: taken as it
    // is, the twist below would roll the bones about themselves at random.
    Vec hinge = Cross(upper, lower);
    if (Length(hinge) > 1e-4 * a * b) {
        hinge = (1.0 / Length(hinge)) * hinge;
    } else {
        // Bend so that the middle joint goes towards the pole.
        const Vec side = Across(poleDir, upperDir);
        hinge = Length(side) > 1e-6 * poleLength && poleLength > 0 ? Cross((1.0 / Length(side)) * side, upperDir)
                                                                    : AnyAcross(upperDir);
        hinge = (1.0 / Length(hinge)) * hinge;
    }
    // The angle between the bones' directions, now and as wanted.
    const double bendNow = std::atan2(Dot(Cross(upper, lower), hinge), Dot(upper, lower));
    const double wantedCos = std::clamp((a * a + b * b - reach * reach) / (2 * a * b), -1.0, 1.0);
    const double bendWanted = std::numbers::pi - std::acos(wantedCos);
    const Turn middleTurn = AboutAxis(hinge, bendWanted - bendNow);
    const Vec endBent = middle + Rotate(middleTurn, lower);

    // 2. The chain pointed at the target.
    const Vec chainNow = endBent - root;
    const double chainLength = Length(chainNow);
    Turn rootTurn;
    if (chainLength > tiny) rootTurn = Between((1.0 / chainLength) * chainNow, aim, hinge);

    // 3. The twist about the aim that puts the middle joint on the pole's side.
    if (hasPole) {
        const Vec middleAcross = Across(Rotate(rootTurn, upper), aim);
        if (Length(middleAcross) > 1e-6 * a) {
            const double twist = std::atan2(Dot(Cross(middleAcross, poleAcross), aim), Dot(middleAcross, poleAcross));
            rootTurn = Then(rootTurn, AboutAxis(aim, twist));
        }
    }

    solution.middleTurn = ToFloat(middleTurn);
    solution.rootTurn = ToFloat(rootTurn);
    if (keepEndRotation) solution.endTurn = ToFloat(Inverse(Then(middleTurn, rootTurn)));
    solution.middle = ToFloat(root + Rotate(rootTurn, upper));
    solution.end = ToFloat(root + Rotate(rootTurn, chainNow));
    solution.outcome = distance == reach ? TwoBoneOutcome::Reached : TwoBoneOutcome::OutOfReach;
    return solution;
}

D3DXMATRIX TurnAbout(const D3DXVECTOR3& point, const D3DXQUATERNION& turn) {
    D3DXMATRIX m;
    D3DXMatrixRotationQuaternion(&m, &turn);
    // T(-p) R T(p): the translation row is p - p R.
    D3DXVECTOR3 turned;
    D3DXVec3TransformNormal(&turned, &point, &m);
    m._41 = point.x - turned.x;
    m._42 = point.y - turned.y;
    m._43 = point.z - turned.z;
    return m;
}

void ApplyTwoBone(const TwoBoneSolution& solution, const TwoBoneChain& chain, D3DXMATRIX* upper, D3DXMATRIX* lower,
                  D3DXMATRIX* end) {
    if (solution.outcome == TwoBoneOutcome::Unchanged) return;
    const D3DXMATRIX aboutRoot = TurnAbout(chain.root, solution.rootTurn);
    const D3DXMATRIX belowMiddle = TurnAbout(chain.middle, solution.middleTurn) * aboutRoot;
    if (upper) *upper = *upper * aboutRoot;
    if (lower) *lower = *lower * belowMiddle;
    if (end) *end = *end * belowMiddle * TurnAbout(solution.end, solution.endTurn);
}

}  // namespace velmora

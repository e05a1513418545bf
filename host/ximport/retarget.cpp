#include "host/ximport/retarget.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "host/xfile/xfile.h"

namespace velmora::ximport {

namespace {

// ---------------------------------------------------------------------------
// Roles as sides and parts.

enum class Side { None, Left, Right };

// The limb parts in the order of the left (and right) block of Role.
enum Part : int {
    kShoulder,
    kUpperArm,
    kLowerArm,
    kHand,
    kUpperLeg,
    kLowerLeg,
    kFoot,
    kToes,
    kThumb1,  // then 3 segments each of thumb, index, middle, ring, little
    kPartCount = kThumb1 + 15,
};

constexpr int kFirstLimb = static_cast<int>(Role::LeftShoulder);

Role LimbRole(Side side, int part) {
    return static_cast<Role>(kFirstLimb + part + (side == Side::Right ? kRightRoles : 0));
}
bool IsLimb(Role role) { return static_cast<int>(role) >= kFirstLimb; }
Side SideOf(Role role) {
    if (!IsLimb(role)) return Side::None;
    return static_cast<int>(role) < kFirstLimb + kRightRoles ? Side::Left : Side::Right;
}
int PartOf(Role role) { return (static_cast<int>(role) - kFirstLimb) % kRightRoles; }
bool IsLegPart(int part) { return part >= kUpperLeg && part <= kToes; }
int Finger(int digit, int segment) { return kThumb1 + 3 * digit + segment - 1; }

// "left index 2": the side, then the part.
const std::array<std::string, kRoleCount>& RoleNames() {
    static const std::array<std::string, kRoleCount> names = [] {
        std::array<std::string, kRoleCount> n;
        const char* trunk[] = {"none", "hips", "spine", "chest", "upper chest", "neck", "head"};
        for (int i = 0; i < kFirstLimb; ++i) n[static_cast<std::size_t>(i)] = trunk[i];
        const char* parts[] = {"shoulder", "upper arm", "lower arm", "hand", "upper leg", "lower leg", "foot", "toes"};
        const char* digits[] = {"thumb", "index", "middle", "ring", "little"};
        for (int i = kFirstLimb; i < kRoleCount; ++i) {
            const auto role = static_cast<Role>(i);
            const int part = PartOf(role);
            std::string name = SideOf(role) == Side::Left ? "left " : "right ";
            if (part < kThumb1) name += parts[part];
            else name += std::string(digits[(part - kThumb1) / 3]) + " " + std::to_string((part - kThumb1) % 3 + 1);
            n[static_cast<std::size_t>(i)] = name;
        }
        return n;
    }();
    return names;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// ---------------------------------------------------------------------------
// Names.

bool IsSeparator(char c) { return c == ' ' || c == '_' || c == '-' || c == '.' || c == '\t'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// Whether `s` starts with `prefix`, ignoring case.
bool StartsWith(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(s[i]) != prefix[i]) return false;
    return true;
}

// What a family calls a part; words that name the same part differently in
// different families (an SMPL shoulder is an upper arm) are kept apart so
// the skeleton's other names can decide.
enum class Word { Other, Shoulder, UpperArm, Elbow, Hand, Wrist, Foot, Ankle };

enum class Kind { None, Hips, Spine, Neck, Head, Limb };

struct NameInfo {
    Side side = Side::None;
    std::string key;  // the name's words in lower case, run together, without side and prefixes
    bool def = false;
    Kind kind = Kind::None;
    int part = -1;  // for Kind::Limb
    Word word = Word::Other;
};

// Removes the prefixes rigs put before every bone. Biped's own root
// ("Bip01") becomes empty.
std::string_view StripPrefixes(std::string_view s, bool& def) {
    if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
    auto separatorAt = [&](std::size_t i) { return i < s.size() && IsSeparator(s[i]); };
    for (bool again = true; again && !s.empty();) {
        again = false;
        if (StartsWith(s, "mixamorig")) {
            std::size_t i = 9;
            while (i < s.size() && IsDigit(s[i])) ++i;
            if (separatorAt(i)) ++i;
            s.remove_prefix(i);
            again = true;
        } else if (StartsWith(s, "valvebiped") && separatorAt(10)) {
            s.remove_prefix(11);
            again = true;
        } else if (StartsWith(s, "bip") && s.size() > 3 && IsDigit(s[3])) {
            std::size_t i = 3;
            while (i < s.size() && IsDigit(s[i])) ++i;
            if (i == s.size() || IsSeparator(s[i])) {
                s.remove_prefix(std::min(s.size(), i + 1));
                again = true;
            }
        } else if ((StartsWith(s, "def") || StartsWith(s, "org")) && separatorAt(3)) {
            def = def || StartsWith(s, "def");
            s.remove_prefix(4);
            again = true;
        } else if (StartsWith(s, "cc") && separatorAt(2) && StartsWith(s.substr(3), "base") && separatorAt(7)) {
            s.remove_prefix(8);
            again = true;
        }
    }
    return s;
}

// The words of a name: split at separators, at a change from lower to upper
// case, before the last capital of a run of capitals followed by a small
// letter ("LHipJoint": L, Hip, Joint) and between letters and digits.
std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (IsSeparator(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (!current.empty()) {
            const char prev = s[i - 1];
            const bool next_lower = i + 1 < s.size() && IsLower(s[i + 1]);
            if ((IsLower(prev) && IsUpper(c)) || (IsUpper(prev) && IsUpper(c) && next_lower) ||
                (IsDigit(prev) != IsDigit(c))) {
                words.push_back(std::move(current));
                current.clear();
            }
        }
        current += Lower(c);
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

Side SideWord(const std::string& w) {
    if (w == "l" || w == "left") return Side::Left;
    if (w == "r" || w == "right") return Side::Right;
    return Side::None;
}

// A word, a word and a number, or nothing.
struct Numbered {
    std::string_view word;
    int number = -1;  // -1 without digits, else their value (leading zeros allowed)
    bool ok = false;
};
Numbered SplitNumber(std::string_view key) {
    std::size_t end = key.size();
    while (end > 0 && IsDigit(key[end - 1])) --end;
    Numbered n;
    n.word = key.substr(0, end);
    const std::string_view digits = key.substr(end);
    if (digits.size() > 4) return n;
    n.ok = true;
    if (!digits.empty()) {
        n.number = 0;
        for (char c : digits) n.number = n.number * 10 + (c - '0');
    }
    return n;
}

bool OneOf(std::string_view key, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), key) != words.end();
}

// A finger's part from its key, -1 when it is none: Thumb1, HandIndex2,
// thumb01, findex01 (Rigify's f_index.01), pinky3, Biped's Finger0 .. Finger42.
int FingerPart(std::string_view key) {
    if (StartsWith(key, "finger") && key.size() >= 7 && key.size() <= 8 && AllDigits(key.substr(6))) {
        const int digit = key[6] - '0';
        const int segment = key.size() == 8 ? key[7] - '0' + 1 : 1;
        if (digit <= 4 && segment >= 1 && segment <= 3) return Finger(digit, segment);
        return -1;
    }
    if (StartsWith(key, "hand") && key.size() > 4) key.remove_prefix(4);
    const Numbered n = SplitNumber(key);
    if (!n.ok) return -1;
    std::string_view word = n.word;
    if (word.size() > 1 && word[0] == 'f' && OneOf(word.substr(1), {"index", "middle", "ring", "pinky"}))
        word.remove_prefix(1);
    int digit = -1;
    if (word == "thumb") digit = 0;
    else if (word == "index" || word == "pointer") digit = 1;
    else if (word == "middle") digit = 2;
    else if (word == "ring") digit = 3;
    else if (word == "pinky" || word == "little") digit = 4;
    if (digit < 0) return -1;
    const int segment = n.number < 0 ? 1 : n.number;
    return segment >= 1 && segment <= 3 ? Finger(digit, segment) : -1;
}

NameInfo ParseName(std::string_view name) {
    NameInfo info;
    std::vector<std::string> words = Words(StripPrefixes(name, info.def));
    if (words.size() >= 2 && SideWord(words.front()) != Side::None) {
        info.side = SideWord(words.front());
        words.erase(words.begin());
    } else {
        std::size_t last = words.size();
        while (last > 0 && AllDigits(words[last - 1])) --last;
        if (last >= 2 && SideWord(words[last - 1]) != Side::None) {
            info.side = SideWord(words[last - 1]);
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(last - 1));
        }
    }
    for (const std::string& w : words) info.key += w;
    std::string& key = info.key;
    if (info.side == Side::None) {
        // Names run together in lower case ("leftarm", "handleft").
        for (auto [word, side] : {std::pair{"left", Side::Left}, std::pair{"right", Side::Right}}) {
            const std::string_view w = word;
            if (key.size() > w.size() && key.compare(0, w.size(), w) == 0) {
                info.side = side;
                key.erase(0, w.size());
                break;
            }
            if (key.size() > w.size() && key.compare(key.size() - w.size(), w.size(), w) == 0) {
                info.side = side;
                key.erase(key.size() - w.size());
                break;
            }
        }
    }

    const Numbered n = SplitNumber(key);
    if (info.side == Side::None) {
        if (OneOf(key, {"hips", "hip", "pelvis"})) info.kind = Kind::Hips;
        else if (n.ok && OneOf(n.word, {"spine", "chest", "abdomen", "torso"})) info.kind = Kind::Spine;
        else if (OneOf(key, {"upperchest", "lowerchest", "chestupper", "chestlower", "abdomenupper", "abdomenlower",
                             "upperspine", "lowerspine", "spineupper", "spinelower", "midspine", "spinemid", "ribcage",
                             "thorax"}))
            info.kind = Kind::Spine;
        else if ((n.ok && (n.word == "neck" || n.word == "necktwist")) ||
                 OneOf(key, {"upperneck", "lowerneck", "neckupper", "necklower"}))
            info.kind = Kind::Neck;
        else if (key == "head") info.kind = Kind::Head;
        return info;
    }

    struct Entry {
        std::initializer_list<std::string_view> keys;
        int part;
        Word word;
    };
    static const Entry kLimbWords[] = {
        {{"clavicle", "collar", "collarbone"}, kShoulder, Word::Other},
        {{"shoulder"}, kShoulder, Word::Shoulder},
        // DAZ's bend bones are the limb bones (their twist bones have no role).
        {{"arm", "upperarm", "uparm", "armupper", "humerus", "shldrbend"}, kUpperArm, Word::UpperArm},
        {{"forearm", "lowerarm", "armlower", "forearmbend"}, kLowerArm, Word::Other},
        {{"elbow"}, kLowerArm, Word::Elbow},
        {{"hand"}, kHand, Word::Hand},
        {{"wrist"}, kHand, Word::Wrist},
        {{"upleg", "upperleg", "legupper", "thigh", "hip", "femur", "thighbend"}, kUpperLeg, Word::Other},
        {{"leg", "lowerleg", "leglower", "calf", "shin", "knee"}, kLowerLeg, Word::Other},
        {{"foot"}, kFoot, Word::Foot},
        {{"ankle"}, kFoot, Word::Ankle},
        {{"toe", "toes", "toebase", "toe0", "ball"}, kToes, Word::Other},
    };
    for (const Entry& e : kLimbWords)
        if (OneOf(key, e.keys)) {
            info.kind = Kind::Limb;
            info.part = e.part;
            info.word = e.word;
            return info;
        }
    if (const int finger = FingerPart(key); finger >= 0) {
        info.kind = Kind::Limb;
        info.part = finger;
    }
    return info;
}

// ---------------------------------------------------------------------------
// Geometry of a rest pose.

struct V3 {
    double x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(V3 a) { return std::sqrt(Dot(a, a)); }
V3 ToV3(const D3DXVECTOR3& v) { return {v.x, v.y, v.z}; }
D3DXVECTOR3 ToVector(V3 v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

// A skeleton's hierarchy. Parent indices that lie outside the frames before
// a frame make it a root, as WorldMatrices reads them, so every walk up a
// chain ends; bones are numbered in depth-first order as well, so that
// whether one is above another is answered at once, however deep the
// skeleton.
struct Tree {
    std::vector<int> parent, first, size;

    explicit Tree(const std::vector<dx8::MatrixTrack>& skeleton)
        : parent(skeleton.size(), -1), first(skeleton.size(), 0), size(skeleton.size(), 1) {
        const std::size_t n = skeleton.size();
        for (std::size_t i = 0; i < n; ++i) {
            const int p = skeleton[i].parent;
            if (p >= 0 && static_cast<std::size_t>(p) < i) parent[i] = p;
        }
        for (std::size_t i = n; i-- > 0;)
            if (parent[i] >= 0) size[static_cast<std::size_t>(parent[i])] += size[i];
        // Parents come first: each child takes the next free number of its parent's interval.
        std::vector<int> next(n, 0);
        int counter = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int p = parent[i];
            if (p < 0) {
                first[i] = counter;
                counter += size[i];
            } else {
                first[i] = next[static_cast<std::size_t>(p)];
                next[static_cast<std::size_t>(p)] += size[i];
            }
            next[i] = first[i] + 1;
        }
    }
    int Parent(int i) const { return parent[static_cast<std::size_t>(i)]; }
    // Whether `a` is a proper ancestor of `b`.
    bool Above(int a, int b) const {
        if (a < 0 || b < 0 || a == b) return false;
        const auto i = static_cast<std::size_t>(a), j = static_cast<std::size_t>(b);
        return first[i] < first[j] && first[j] < first[i] + size[i];
    }
    int CommonAncestor(int a, int b) const {
        for (int x = a; x >= 0; x = Parent(x))
            if (x == b || Above(x, b)) return x;
        return -1;
    }
};

// The world matrices of the rest pose, from the rest matrices alone (keys of
// a skeleton handed in with an animation play no part).
std::vector<D3DXMATRIX> RestWorld(const std::vector<dx8::MatrixTrack>& skeleton, const Tree& tree) {
    std::vector<D3DXMATRIX> world(skeleton.size());
    for (std::size_t i = 0; i < skeleton.size(); ++i) {
        world[i] = skeleton[i].rest;
        if (tree.parent[i] >= 0) world[i] = world[i] * world[static_cast<std::size_t>(tree.parent[i])];
    }
    return world;
}

V3 Position(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }

double Extent(const std::vector<V3>& positions) {
    if (positions.empty()) return 1e-6;
    V3 lo = positions.front(), hi = positions.front();
    for (const V3& p : positions) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const double size = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    return std::isfinite(size) && size > 1e-6 ? size : 1e-6;
}

// The principal axis (+-x, +-y, +-z) nearest to `d`; +y for a null one.
V3 NearestAxis(V3 d) {
    const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    if (!(ax > 0 || ay > 0 || az > 0)) return {0, 1, 0};
    if (ax > ay && ax > az) return {d.x > 0 ? 1.0 : -1.0, 0, 0};
    if (az > ay) return {0, 0, d.z > 0 ? 1.0 : -1.0};
    return {0, d.y > 0 ? 1.0 : -1.0, 0};
}

// ---------------------------------------------------------------------------
// Role assignment.

// Which limb a role belongs to, for the check that no bone of another limb
// lies above a bone: 0 left arm, 1 right arm, 2 left leg, 3 right leg.
int LimbOf(Role role) {
    if (!IsLimb(role)) return -1;
    return (SideOf(role) == Side::Left ? 0 : 1) + (IsLegPart(PartOf(role)) ? 2 : 0);
}

class Assigner {
public:
    explicit Assigner(const std::vector<dx8::MatrixTrack>& skeleton)
        : skeleton_(skeleton), tree_(skeleton), n_(static_cast<int>(skeleton.size())) {
        for (const D3DXMATRIX& m : RestWorld(skeleton, tree_)) positions_.push_back(Position(m));
        size_ = Extent(positions_);
        for (const auto& bone : skeleton) infos_.push_back(ParseName(bone.name));
        out_.roles.assign(skeleton.size(), Role::None);
        out_.notes.assign(skeleton.size(), "");
    }

    RoleAssignment Run() {
        if (n_ == 0) {
            out_.remarks.push_back("the skeleton has no bones");
            return std::move(out_);
        }
        ReadFamilyWords();
        FindHips();
        if (hips_ < 0) {
            out_.remarks.push_back("no bone recognisable as the hips (named hips or pelvis, the legs below it)");
            for (int i = 0; i < n_; ++i)
                if (named_[Index(i)] != Role::None && named_[Index(i)] != Role::Hips)
                    Note(i, Named(i) + ", but the skeleton has no hips to check its place against");
            return std::move(out_);
        }
        out_.hips = hips_;
        out_.roles[Index(hips_)] = Role::Hips;
        FindLimbsAbove();
        AssignTrunk();
        FindAxes();
        for (Side side : {Side::Left, Side::Right}) {
            AssignChain(side, {kShoulder, kUpperArm, kLowerArm, kHand});
            AssignChain(side, {kUpperLeg, kLowerLeg, kFoot, kToes});
            for (int digit = 0; digit < 5; ++digit)
                AssignChain(side,
                            {kShoulder, kUpperArm, kLowerArm, kHand, Finger(digit, 1), Finger(digit, 2),
                             Finger(digit, 3)},
                            4);
        }
        CheckMirrors();
        return std::move(out_);
    }

private:
    static std::size_t Index(int i) { return static_cast<std::size_t>(i); }
    const std::string& Name(int i) const { return skeleton_[Index(i)].name; }
    V3 Pos(int i) const { return positions_[Index(i)]; }
    int Parent(int i) const { return tree_.Parent(i); }
    void Note(int i, const std::string& why) {
        std::string& note = out_.notes[Index(i)];
        if (note.empty()) note = Name(i) + ": " + why;
    }
    std::string Named(int i) const {
        const Role r = named_[Index(i)];
        if (r == Role::Spine || r == Role::Neck) return std::string("named as a ") + RoleName(r) + " bone";
        return std::string("named as the ") + RoleName(r);
    }

    // Each bone's role by its name alone, the family's words read in the
    // light of the skeleton's other names.
    void ReadFamilyWords() {
        bool anyDef = false;
        for (const NameInfo& info : infos_) anyDef = anyDef || info.def;
        // Per side: whether the arm is named by its joints (SMPL's shoulder,
        // elbow, wrist) and whether it has a word of its own for the upper arm.
        bool joints[3] = {false, false, false}, upperArm[3] = {false, false, false};
        for (NameInfo& info : infos_) {
            if (anyDef && !info.def) info.kind = Kind::None;
            const auto s = static_cast<std::size_t>(info.side);
            if (info.kind == Kind::Limb && (info.word == Word::Elbow || info.word == Word::Wrist)) joints[s] = true;
            if (info.kind == Kind::Limb && info.word == Word::UpperArm) upperArm[s] = true;
        }
        // SMPL's hand hangs below its wrist, its foot (the toes) below its
        // ankle: per side, whether a bone has a wrist or an ankle above it.
        std::vector<std::array<char, 6>> above(Index(n_), std::array<char, 6>{});
        auto slot = [](Word word, Side side) {
            return (word == Word::Wrist ? 0 : word == Word::Ankle ? 3 : -1) + static_cast<int>(side);
        };
        for (int i = 0; i < n_; ++i) {
            const int p = Parent(i);
            if (p < 0) continue;
            above[Index(i)] = above[Index(p)];
            const NameInfo& up = infos_[Index(p)];
            if (up.kind == Kind::Limb && up.side != Side::None && (up.word == Word::Wrist || up.word == Word::Ankle))
                above[Index(i)][static_cast<std::size_t>(slot(up.word, up.side))] = 1;
        }
        named_.assign(Index(n_), Role::None);
        for (int i = 0; i < n_; ++i) {
            NameInfo& info = infos_[Index(i)];
            switch (info.kind) {
                case Kind::Hips: named_[Index(i)] = Role::Hips; continue;
                case Kind::Spine: named_[Index(i)] = Role::Spine; continue;
                case Kind::Neck: named_[Index(i)] = Role::Neck; continue;
                case Kind::Head: named_[Index(i)] = Role::Head; continue;
                case Kind::None: continue;
                case Kind::Limb: break;
            }
            const auto s = static_cast<std::size_t>(info.side);
            if (info.word == Word::Shoulder && joints[s] && !upperArm[s]) info.part = kUpperArm;
            if (info.word == Word::Hand && above[Index(i)][static_cast<std::size_t>(slot(Word::Wrist, info.side))])
                continue;
            if (info.word == Word::Foot && above[Index(i)][static_cast<std::size_t>(slot(Word::Ankle, info.side))])
                info.part = kToes;
            named_[Index(i)] = LimbRole(info.side, info.part);
        }
    }

    std::vector<int> Candidates(Role role) const {
        std::vector<int> found;
        for (int i = 0; i < n_; ++i)
            if (named_[Index(i)] == role) found.push_back(i);
        return found;
    }

    // The one of `bones` above all the others, -1 when there is none.
    int Topmost(const std::vector<int>& bones) const {
        if (bones.empty()) return -1;
        int top = bones.front();
        for (int b : bones)
            if (tree_.Above(b, top)) top = b;
        for (int b : bones)
            if (b != top && !tree_.Above(top, b)) return -1;
        return top;
    }

    // The hips: the topmost bone named so with upper legs below it (DAZ's
    // hip above its pelvis); without such a name, the spine bone the two
    // upper legs hang from, when no spine bone is above it (Rigify's spine).
    void FindHips() {
        const std::vector<int> named = Candidates(Role::Hips);
        std::vector<char> legBelow(Index(n_), 0);
        for (int i = n_; i-- > 0;) {
            const int p = Parent(i);
            const int part = IsLimb(named_[Index(i)]) ? PartOf(named_[Index(i)]) : -1;
            if (p >= 0 && (legBelow[Index(i)] || part == kUpperLeg)) legBelow[Index(p)] = 1;
        }
        std::vector<int> withLegs;
        for (int h : named)
            if (legBelow[Index(h)]) withLegs.push_back(h);
        hips_ = Topmost(withLegs.empty() ? named : withLegs);
        if (hips_ < 0 && named.empty()) {
            const std::vector<int> l = Candidates(LimbRole(Side::Left, kUpperLeg));
            const std::vector<int> r = Candidates(LimbRole(Side::Right, kUpperLeg));
            const int a = l.empty() || r.empty() ? -1 : tree_.CommonAncestor(l.front(), r.front());
            bool spineAbove = false;
            for (int p = a >= 0 ? Parent(a) : -1; p >= 0 && !spineAbove; p = Parent(p))
                spineAbove = named_[Index(p)] == Role::Spine;
            if (a >= 0 && named_[Index(a)] == Role::Spine && !spineAbove) {
                hips_ = a;
                out_.remarks.push_back("the hips are " + Quoted(Name(a)) +
                                       ", the first spine bone, which the upper legs hang from");
            }
        }
        for (int h : named) {
            if (h == hips_) continue;
            if (hips_ >= 0) Note(h, "named as the hips, but " + Quoted(Name(hips_)) + " above the legs is the hips");
            else Note(h, "named as the hips like other bones, none of them above all the others");
        }
    }

    // The nearest bone above each bone named for each limb, among the bones
    // below the hips (a misnamed root does not stand above every limb).
    void FindLimbsAbove() {
        limbAbove_.assign(Index(n_), std::array<int, 4>{-1, -1, -1, -1});
        for (int i = 0; i < n_; ++i) {
            const int p = Parent(i);
            if (p < 0 || !tree_.Above(hips_, p)) continue;
            limbAbove_[Index(i)] = limbAbove_[Index(p)];
            if (const int limb = LimbOf(named_[Index(p)]); limb >= 0) limbAbove_[Index(i)][Index(limb)] = p;
        }
    }

    // Spine, chest, upper chest, neck and head: by their order on the way
    // from the hips to the head.
    void AssignTrunk() {
        auto below = [&](const std::vector<int>& bones) {
            std::vector<int> kept;
            for (int b : bones) {
                if (tree_.Above(hips_, b)) kept.push_back(b);
                else Note(b, Named(b) + ", but it is not below the hips " + Quoted(Name(hips_)));
            }
            return kept;
        };
        const std::vector<int> heads = below(Candidates(Role::Head));
        const std::vector<int> necks = below(Candidates(Role::Neck));
        int head = Topmost(heads);
        for (int h : heads) {
            if (head < 0) Note(h, "named as the head like another bone, neither of them below the other");
            else if (h != head) Note(h, "named as the head, but below the head " + Quoted(Name(head)));
        }

        // The way up from the hips: to the head, else to the lowest neck.
        std::vector<int> path;  // from the hips (excluded) up to the neck or the head (excluded)
        int neck = -1;
        const int top = head >= 0 ? head : Topmost(necks);
        if (top >= 0) {
            for (int p = Parent(top); p >= 0 && p != hips_; p = Parent(p)) path.push_back(p);
            std::reverse(path.begin(), path.end());
            if (top != head) {
                neck = top;
            } else {
                for (std::size_t k = 0; k < path.size(); ++k)
                    if (named_[Index(path[k])] == Role::Neck) {
                        neck = path[k];
                        break;
                    }
            }
        } else {
            RigifyTop(path, neck, head);
        }
        std::vector<char> onPath(Index(n_), 0);
        for (int b : path) onPath[Index(b)] = 1;
        if (head >= 0) onPath[Index(head)] = 1;
        std::vector<int> spine;
        for (int b : path) {
            if (b == neck) break;
            if (named_[Index(b)] == Role::Spine) spine.push_back(b);
        }
        if (!spine.empty()) out_.roles[Index(spine.front())] = Role::Spine;
        if (spine.size() >= 2) out_.roles[Index(spine.back())] = Role::Chest;
        if (spine.size() >= 3) out_.roles[Index(spine[1])] = Role::UpperChest;
        if (neck >= 0) out_.roles[Index(neck)] = Role::Neck;
        if (head >= 0) out_.roles[Index(head)] = Role::Head;
        top_ = head >= 0 ? head : neck >= 0 ? neck : spine.empty() ? -1 : spine.back();
        for (int i = 0; i < n_; ++i) {
            const Role r = named_[Index(i)];
            if ((r != Role::Spine && r != Role::Neck) || i == hips_ || onPath[Index(i)]) continue;
            if (tree_.Above(hips_, i)) Note(i, Named(i) + ", but it is not on the way from the hips to the head");
            else Note(i, Named(i) + ", but it is not below the hips " + Quoted(Name(hips_)));
        }
    }

    // Rigify names neither its neck nor its head: they are the spine bones
    // above the one that carries the arms (spine.004 .. spine.006). `path`
    // gets the spine bones up to that one, `neck` the first above it and
    // `head` the last.
    void RigifyTop(std::vector<int>& path, int& neck, int& head) {
        auto armTop = [&](Side side) {
            for (int part : {kShoulder, kUpperArm}) {
                const std::vector<int> c = Candidates(LimbRole(side, part));
                if (!c.empty()) return c.front();
            }
            return -1;
        };
        const int l = armTop(Side::Left), r = armTop(Side::Right);
        if (l < 0 || r < 0) return;
        const int chest = tree_.CommonAncestor(l, r);
        if (chest < 0 || !tree_.Above(hips_, chest) || named_[Index(chest)] != Role::Spine) return;
        for (int p = chest; p >= 0 && p != hips_; p = Parent(p)) path.push_back(p);
        std::reverse(path.begin(), path.end());
        // Each bone's spine-named children: how many, and the last.
        std::vector<int> count(Index(n_), 0), child(Index(n_), -1);
        for (int i = 0; i < n_; ++i)
            if (Parent(i) >= 0 && named_[Index(i)] == Role::Spine) {
                ++count[Index(Parent(i))];
                child[Index(Parent(i))] = i;
            }
        std::vector<int> above;
        for (int at = chest; count[Index(at)] == 1;) {
            at = child[Index(at)];
            above.push_back(at);
        }
        if (above.empty()) return;
        head = above.back();
        if (above.size() >= 2) neck = above.front();
        path.insert(path.end(), above.begin(), above.end() - 1);
        out_.remarks.push_back("the neck and the head are the spine bones above " + Quoted(Name(chest)) +
                               ", which carries the arms");
    }

    // The up axis from the hips to the top of the trunk, the lateral axis
    // from the first left and right pair below the hips.
    void FindAxes() {
        if (top_ >= 0) {
            const V3 d = Pos(top_) - Pos(hips_);
            if (Length(d) > 1e-3 * size_) up_ = NearestAxis(d);
        }
        out_.up = ToVector(up_);
        for (int part : {kUpperLeg, kUpperArm, kShoulder, kLowerLeg, kFoot, kHand}) {
            int pair[2] = {-1, -1};
            for (Side side : {Side::Left, Side::Right})
                for (int c : Candidates(LimbRole(side, part)))
                    if (tree_.Above(hips_, c) && (!IsLegPart(part) || Dot(Pos(c) - Pos(hips_), up_) <= 0.02 * size_)) {
                        pair[side == Side::Left ? 0 : 1] = c;
                        break;
                    }
            if (pair[0] < 0 || pair[1] < 0) continue;
            V3 d = Pos(pair[0]) - Pos(pair[1]);
            d = d - up_ * Dot(d, up_);
            const double length = Length(d);
            if (!(length > 1e-3 * size_)) continue;
            lateral_ = d * (1 / length);
            out_.lateral = ToVector(lateral_);
            out_.hasLateral = true;
            return;
        }
        out_.remarks.push_back(
            "no left and right pair tells the sides apart: which side a bone lies on is not checked");
    }

    double Lateral(int b) const { return Dot(Pos(b) - Pos(hips_), lateral_); }

    // One side's chain, parent to child: each role goes to the bone named
    // for it that passes the checks. Parts before `from` are the chain's
    // accepted bones above (the arm above a finger).
    void AssignChain(Side side, const std::vector<int>& chain, std::size_t from = 0) {
        for (std::size_t k = from; k < chain.size(); ++k) {
            const Role role = LimbRole(side, chain[k]);
            int previous = -1;
            for (std::size_t j = k; j-- > 0 && previous < 0;) previous = out_.Find(LimbRole(side, chain[j]));
            std::vector<int> passed;
            for (int c : Candidates(role)) {
                const std::string why = Check(c, role, previous);
                if (why.empty()) passed.push_back(c);
                else Note(c, Named(c) + ", but " + why);
            }
            const int chosen = Topmost(passed);
            for (int c : passed) {
                if (chosen < 0)
                    Note(c,
                         Named(c) + " like another bone, neither of them below the other, so neither takes the role");
                else if (c != chosen) Note(c, Named(c) + ", but " + Quoted(Name(chosen)) + " above it takes the role");
            }
            if (chosen >= 0) out_.roles[Index(chosen)] = role;
        }
    }

    // Why bone `b`, named for `role`, cannot take it ("" when it can).
    std::string Check(int b, Role role, int previous) const {
        if (!tree_.Above(hips_, b)) return "it is not below the hips " + Quoted(Name(hips_));
        const int limb = LimbOf(role);
        for (int other = 0; other < 4; ++other) {
            const int p = limbAbove_[Index(b)][Index(other)];
            if (other != limb && p >= 0)
                return "its parent chain runs through " + Quoted(Name(p)) + ", named as the " +
                       RoleName(named_[Index(p)]);
        }
        if (previous >= 0 && !tree_.Above(previous, b))
            return "it is not below " + Quoted(Name(previous)) + ", the " + RoleName(out_.roles[Index(previous)]);
        if (limb >= 2 && Dot(Pos(b) - Pos(hips_), up_) > 0.02 * size_)
            return "it lies higher than the hips in the rest pose";
        if (out_.hasLateral) {
            const double lateral = Lateral(b);
            if (SideOf(role) == Side::Left && lateral < -0.01 * size_)
                return "it lies on the right of the hips in the rest pose";
            if (SideOf(role) == Side::Right && lateral > 0.01 * size_)
                return "it lies on the left of the hips in the rest pose";
        }
        return "";
    }

    // A left and a right bone of one role mirror each other across the
    // hips; a pair that does not loses both roles, as which one is wrong
    // cannot be told.
    void CheckMirrors() {
        if (!out_.hasLateral) return;
        for (int part = 0; part < kPartCount; ++part) {
            const int l = out_.Find(LimbRole(Side::Left, part)), r = out_.Find(LimbRole(Side::Right, part));
            if (l < 0 || r < 0) continue;
            const double a = Lateral(l), b = Lateral(r);
            if (std::fabs(a + b) <= 0.1 * std::max(std::fabs(a), std::fabs(b)) + 0.05 * size_) continue;
            char offsets[96];
            std::snprintf(offsets, sizeof offsets, " (lateral offsets %.4g and %.4g from the hips)", a, b);
            Note(l, Named(l) + ", but it does not mirror " + Quoted(Name(r)) + " in the rest pose" + offsets);
            Note(r, Named(r) + ", but it does not mirror " + Quoted(Name(l)) + " in the rest pose" + offsets);
            out_.roles[Index(l)] = Role::None;
            out_.roles[Index(r)] = Role::None;
        }
    }

    const std::vector<dx8::MatrixTrack>& skeleton_;
    Tree tree_;
    int n_;
    std::vector<V3> positions_;
    double size_ = 1e-6;
    std::vector<NameInfo> infos_;
    std::vector<Role> named_;                    // the role each bone's name asks for
    std::vector<std::array<int, 4>> limbAbove_;  // per bone, the nearest bone above it named for each limb
    int hips_ = -1;
    int top_ = -1;  // the highest trunk bone given a role
    V3 up_{0, 1, 0};
    V3 lateral_{1, 0, 0};
    RoleAssignment out_;
};

// ---------------------------------------------------------------------------
// Map files.

std::string LineError(const std::string& name, std::size_t line, const std::string& what) {
    return name + ":" + std::to_string(line) + ": " + what;
}

// Each bone name of a skeleton: its bone's index, -2 when several bones share it.
std::unordered_map<std::string, int> NameIndex(const std::vector<dx8::MatrixTrack>& skeleton) {
    std::unordered_map<std::string, int> index;
    for (std::size_t i = 0; i < skeleton.size(); ++i)
        if (auto [at, fresh] = index.emplace(skeleton[i].name, static_cast<int>(i)); !fresh) at->second = -2;
    return index;
}
int FindBone(const std::unordered_map<std::string, int>& index, const std::string& name) {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
}

std::string RoleList(const std::vector<Role>& roles) {
    std::string list;
    for (Role r : roles) list += (list.empty() ? "" : ", ") + std::string(RoleName(r));
    return list.empty() ? "none" : list;
}

// The roles a skeleton must have to be played as a humanoid.
std::vector<Role> RequiredRoles() {
    std::vector<Role> roles = {Role::Hips, Role::Spine, Role::Head};
    for (Side side : {Side::Left, Side::Right})
        for (int part : {kUpperArm, kLowerArm, kHand, kUpperLeg, kLowerLeg, kFoot})
            roles.push_back(LimbRole(side, part));
    return roles;
}

Status CheckHumanoid(const RoleAssignment& roles, const char* which) {
    if (roles.hips < 0) {
        std::string why = std::string("the ") + which +
                          " skeleton has no bone recognisable as the hips (named hips or pelvis, the legs below it)";
        for (const std::string& note : roles.notes)
            if (!note.empty() && note.find("as the hips") != std::string::npos) why += "; " + note;
        return Status::Failure(why);
    }
    std::vector<Role> found, missing;
    for (int r = 1; r < kRoleCount; ++r)
        if (roles.Find(static_cast<Role>(r)) >= 0) found.push_back(static_cast<Role>(r));
    for (Role r : RequiredRoles())
        if (roles.Find(r) < 0) missing.push_back(r);
    if (missing.empty()) return {};
    return Status::Failure(std::string("the ") + which + " skeleton is not humanoid: it has " + RoleList(found) +
                           "; it lacks " + RoleList(missing));
}

// ---------------------------------------------------------------------------
// Rotations.

D3DXQUATERNION Mul(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    D3DXQUATERNION q;
    D3DXQuaternionMultiply(&q, &a, &b);
    return q;
}
D3DXQUATERNION Conj(const D3DXQUATERNION& q) { return {-q.x, -q.y, -q.z, q.w}; }
D3DXQUATERNION Normalized(const D3DXQUATERNION& q) {
    D3DXQUATERNION out;
    D3DXQuaternionNormalize(&out, &q);
    return out;
}

// The smallest turn that brings direction `a` onto direction `b`.
D3DXQUATERNION Swing(V3 a, V3 b) {
    a = a * (1 / Length(a));
    b = b * (1 / Length(b));
    const V3 axis{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    const double s = Length(axis), c = Dot(a, b);
    D3DXQUATERNION q;
    if (s < 1e-9 && c > 0) return q;
    V3 turnAxis = axis;
    if (s < 1e-9) {
        // Opposite: about any axis across a.
        turnAxis = std::fabs(a.x) < 0.9 ? V3{0, a.z, -a.y} : V3{-a.z, 0, a.x};
    }
    const D3DXVECTOR3 v = ToVector(turnAxis);
    D3DXQuaternionRotationAxis(&q, &v, static_cast<float>(std::atan2(s, c)));
    return q;
}

// The turn that brings the source's body axes onto the target's: source
// world to the source's (lateral, up, forward) axes, then those axes to the
// target's in target world.
D3DXQUATERNION Facing(const RoleAssignment& source, const RoleAssignment& target) {
    const V3 su = ToV3(source.up), tu = ToV3(target.up);
    if (!source.hasLateral || !target.hasLateral) return Swing(su, tu);
    auto axes = [](V3 lateral, V3 up) {
        const V3 forward{lateral.y * up.z - lateral.z * up.y, lateral.z * up.x - lateral.x * up.z,
                         lateral.x * up.y - lateral.y * up.x};
        return std::array<V3, 3>{lateral, up, forward};
    };
    const std::array<V3, 3> s = axes(ToV3(source.lateral), su), t = axes(ToV3(target.lateral), tu);
    auto at = [](V3 v, int i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; };
    D3DXMATRIX m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += at(s[static_cast<std::size_t>(k)], r) * at(t[static_cast<std::size_t>(k)], c);
            m.m[r][c] = static_cast<float>(sum);
        }
    D3DXQUATERNION q;
    D3DXQuaternionRotationMatrix(&q, &m);
    return q;
}

// The hips' height above the lowest foot or toes joint, along the up axis;
// the skeleton's size without feet.
double HipHeight(const RoleAssignment& roles, const std::vector<V3>& positions, double size) {
    if (roles.hips < 0) return size;
    const V3 up = ToV3(roles.up);
    double best = -std::numeric_limits<double>::infinity();
    for (Role r : {Role::LeftFoot, Role::RightFoot, Role::LeftToes, Role::RightToes}) {
        const int b = roles.Find(r);
        if (b >= 0)
            best = std::max(best, Dot(positions[static_cast<std::size_t>(roles.hips)] -
                                          positions[static_cast<std::size_t>(b)],
                                      up));
    }
    return std::isfinite(best) && best > 1e-6 * size ? best : size;
}

// The roles whose bone, when mapped, gives a bone's direction, nearest first.
std::vector<Role> Successors(Role role) {
    switch (role) {
        case Role::Spine: return {Role::UpperChest, Role::Chest, Role::Neck, Role::Head};
        case Role::UpperChest: return {Role::Chest, Role::Neck, Role::Head};
        case Role::Chest: return {Role::Neck, Role::Head};
        case Role::Neck: return {Role::Head};
        default: break;
    }
    if (!IsLimb(role)) return {};
    const Side side = SideOf(role);
    const int part = PartOf(role);
    std::vector<int> parts;
    switch (part) {
        case kShoulder: parts = {kUpperArm, kLowerArm, kHand}; break;
        case kUpperArm: parts = {kLowerArm, kHand}; break;
        case kLowerArm: parts = {kHand}; break;
        case kHand: parts = {Finger(2, 1), Finger(1, 1), Finger(3, 1), Finger(4, 1)}; break;
        case kUpperLeg: parts = {kLowerLeg, kFoot}; break;
        case kLowerLeg: parts = {kFoot}; break;
        case kFoot: parts = {kToes}; break;
        default:
            if (part >= kThumb1 && (part - kThumb1) % 3 < 2)
                for (int next = part + 1; (next - kThumb1) % 3 != 0; ++next) parts.push_back(next);
            break;
    }
    std::vector<Role> roles;
    for (int p : parts) roles.push_back(LimbRole(side, p));
    return roles;
}

struct Decomposed {
    D3DXVECTOR3 scale{1, 1, 1};
    D3DXQUATERNION rotation;
    D3DXVECTOR3 translation;
};
Decomposed Decompose(const D3DXMATRIX& m) {
    Decomposed d;
    D3DXMatrixDecompose(&d.scale, &d.rotation, &d.translation, &m);
    d.rotation = Normalized(d.rotation);
    return d;
}

}  // namespace

const char* RoleName(Role role) {
    const auto i = static_cast<std::size_t>(role);
    return i < RoleNames().size() ? RoleNames()[i].c_str() : "none";
}

const char* MatchName(Match match) {
    switch (match) {
        case Match::NameAndPlace: return "name and place";
        case Match::MapFile: return "map file";
        case Match::Rest: break;
    }
    return "left at rest";
}

RoleAssignment AssignRoles(const std::vector<dx8::MatrixTrack>& skeleton) { return Assigner(skeleton).Run(); }

Status ReadBoneMap(const std::string& path, std::vector<BonePair>& pairs) {
    xfile::ReadOptions options;
    options.maxFileBytes = kMaxBoneMapBytes;
    std::string bytes;
    if (Status read = xfile::ReadFileBytes(path, bytes, options); !read) return read;
    return ReadBoneMap(bytes, path, pairs);
}

Status ReadBoneMap(std::string_view text, const std::string& name, std::vector<BonePair>& pairs) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    std::vector<BonePair> read;
    std::map<std::string, std::size_t> lineOf;  // target -> its line
    std::size_t line = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view row = text.substr(start, end - start);
        start = end + 1;
        ++line;
        if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
        struct Token {
            std::string text;
            bool quoted = false;
        };
        std::vector<Token> tokens;
        auto control = [&](char c) {
            char what[64];
            std::snprintf(what, sizeof what, "control character 0x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            return Status::Failure(LineError(name, line, what));
        };
        auto isControl = [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; };
        for (std::size_t i = 0; i < row.size();) {
            const char c = row[i];
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            if (c == '#') break;
            Token token;
            if (c == '"') {
                token.quoted = true;
                std::size_t j = i + 1;
                for (; j < row.size() && row[j] != '"'; ++j) {
                    if (isControl(row[j])) return control(row[j]);
                    if (row[j] == '\\' && j + 1 < row.size() && (row[j + 1] == '"' || row[j + 1] == '\\')) ++j;
                    token.text += row[j];
                    if (token.text.size() > kMaxBoneNameBytes) break;
                }
                if (token.text.size() <= kMaxBoneNameBytes) {
                    if (j >= row.size()) return Status::Failure(LineError(name, line, "unterminated quote"));
                    if (token.text.empty()) return Status::Failure(LineError(name, line, "empty name \"\""));
                    i = j + 1;
                    if (i < row.size() && row[i] != ' ' && row[i] != '\t' && row[i] != '#')
                        return Status::Failure(LineError(name, line, "a blank must follow a quoted name"));
                }
            } else {
                std::size_t j = i;
                for (; j < row.size() && row[j] != ' ' && row[j] != '\t' && row[j] != '#'; ++j) {
                    if (isControl(row[j])) return control(row[j]);
                    if (row[j] == '"')
                        return Status::Failure(LineError(name, line, "a quote inside a name (quote the whole name)"));
                }
                token.text = std::string(row.substr(i, j - i));
                i = j;
            }
            if (token.text.size() > kMaxBoneNameBytes)
                return Status::Failure(
                    LineError(name, line, "a name longer than " + std::to_string(kMaxBoneNameBytes) + " bytes"));
            tokens.push_back(std::move(token));
        }
        if (tokens.empty()) continue;
        if (tokens.size() != 2)
            return Status::Failure(LineError(name, line,
                                             "expected TARGET SOURCE, found " + std::to_string(tokens.size()) +
                                                 (tokens.size() == 1 ? " name" : " names")));
        BonePair pair;
        pair.target = tokens[0].text;
        pair.source = !tokens[1].quoted && tokens[1].text == "-" ? "" : tokens[1].text;
        pair.where = name + ":" + std::to_string(line);
        if (auto [at, fresh] = lineOf.emplace(pair.target, line); !fresh)
            return Status::Failure(LineError(name, line,
                                             "the target bone " + Quoted(pair.target) + " is mapped already on line " +
                                                 std::to_string(at->second)));
        read.push_back(std::move(pair));
    }
    pairs.insert(pairs.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return {};
}

Status MapSkeletons(const std::vector<dx8::MatrixTrack>& target, const std::vector<dx8::MatrixTrack>& source,
                    const std::vector<BonePair>& overrides, SkeletonMapping& mapping) {
    mapping = SkeletonMapping{};
    SkeletonMapping m;
    Status status;

    // The map file's lines first: what they say is wrong whatever the skeletons.
    struct Override {
        int target = -1, source = -1;
        const BonePair* pair = nullptr;
    };
    std::vector<Override> resolved;
    std::map<int, const BonePair*> byTarget, bySource;
    const std::unordered_map<std::string, int> targetNames = NameIndex(target), sourceNames = NameIndex(source);
    for (const BonePair& pair : overrides) {
        const std::string where = pair.where.empty() ? "map" : pair.where;
        auto find = [&](const std::unordered_map<std::string, int>& in,
                        const std::unordered_map<std::string, int>& other, const std::string& bone, const char* which,
                        const char* otherName, int& index) -> Status {
            index = FindBone(in, bone);
            if (index == -2)
                return Status::Failure(where + ": the " + which + " skeleton has several bones named " + Quoted(bone));
            if (index >= 0) return {};
            if (FindBone(other, bone) != -1)
                return Status::Failure(where + ": no bone " + Quoted(bone) + " in the " + which +
                                       " skeleton (it is a " + otherName + " bone; a line reads TARGET SOURCE)");
            return Status::Failure(where + ": no bone " + Quoted(bone) + " in the " + which + " skeleton, nor in the " +
                                   otherName);
        };
        Override o;
        o.pair = &pair;
        if (Status s = find(targetNames, sourceNames, pair.target, "target", "source", o.target); !s) return s;
        if (!pair.source.empty())
            if (Status s = find(sourceNames, targetNames, pair.source, "source", "target", o.source); !s) return s;
        if (auto [at, fresh] = byTarget.emplace(o.target, &pair); !fresh)
            return Status::Failure(where + ": the target bone " + Quoted(pair.target) + " is mapped already at " +
                                   at->second->where);
        if (o.source >= 0)
            if (auto [at, fresh] = bySource.emplace(o.source, &pair); !fresh)
                return Status::Failure(where + ": the source bone " + Quoted(pair.source) + " is taken by both " +
                                       Quoted(at->second->target) + " (" + at->second->where + ") and " +
                                       Quoted(pair.target) + " (" + where + ")");
        resolved.push_back(o);
    }

    m.targetRoles = AssignRoles(target);
    m.sourceRoles = AssignRoles(source);
    if (Status s = CheckHumanoid(m.targetRoles, "target"); !s) return s;
    if (Status s = CheckHumanoid(m.sourceRoles, "source"); !s) return s;

    for (std::size_t i = 0; i < target.size(); ++i) {
        BoneMatch match;
        match.name = target[i].name;
        match.role = m.targetRoles.roles[i];
        if (match.role != Role::None) {
            match.source = m.sourceRoles.Find(match.role);
            if (match.source >= 0) match.how = Match::NameAndPlace;
            else match.note = "the source has no bone of the role " + std::string(RoleName(match.role));
        } else {
            match.note = m.targetRoles.notes[i].empty() ? "no humanoid role" : m.targetRoles.notes[i];
        }
        m.bones.push_back(std::move(match));
    }
    // Which target bone took each source bone by its role (roles are unique, so one at most).
    std::vector<int> byRole(source.size(), -1);
    for (std::size_t i = 0; i < m.bones.size(); ++i)
        if (m.bones[i].source >= 0) byRole[static_cast<std::size_t>(m.bones[i].source)] = static_cast<int>(i);
    for (const Override& o : resolved) {
        BoneMatch& match = m.bones[static_cast<std::size_t>(o.target)];
        const std::string where = o.pair->where.empty() ? "map" : o.pair->where;
        if (const int j = o.source >= 0 ? byRole[static_cast<std::size_t>(o.source)] : -1; j >= 0 && j != o.target) {
            BoneMatch& other = m.bones[static_cast<std::size_t>(j)];
            if (other.source == o.source && other.how == Match::NameAndPlace) {
                other.source = -1;
                other.how = Match::Rest;
                other.note = "its source " + Quoted(o.pair->source) + " is taken by " + Quoted(o.pair->target) + " (" +
                             where + ")";
                status.warnings.push_back(where + ": " + Quoted(o.pair->target) + " takes " + Quoted(o.pair->source) +
                                          " from " + Quoted(other.name) + ", which is left at rest");
            }
        }
        match.source = o.source;
        match.how = o.source >= 0 ? Match::MapFile : Match::Rest;
        match.note = o.source >= 0 ? where : "left at rest by " + where;
    }

    // Source bones no target bone plays: folded into the mapped bones around
    // them, or dropped.
    const Tree tree(source);
    std::vector<char> taken(source.size(), 0);
    for (const BoneMatch& match : m.bones)
        if (match.source >= 0) taken[static_cast<std::size_t>(match.source)] = 1;
    // For each source bone, a mapped bone below it and the nearest mapped one above it.
    std::vector<int> mappedBelow(source.size(), -1), mappedAbove(source.size(), -1);
    for (std::size_t i = source.size(); i-- > 0;) {
        const int p = tree.parent[i];
        const int below = taken[i] ? static_cast<int>(i) : mappedBelow[i];
        if (p >= 0 && below >= 0 && mappedBelow[static_cast<std::size_t>(p)] < 0)
            mappedBelow[static_cast<std::size_t>(p)] = below;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        const int p = tree.parent[i];
        if (p >= 0) mappedAbove[i] = taken[static_cast<std::size_t>(p)] ? p : mappedAbove[static_cast<std::size_t>(p)];
    }
    const int sourceHips = m.sourceRoles.hips;
    for (std::size_t i = 0; i < source.size(); ++i) {
        m.sourceNames.push_back(source[i].name);
        if (taken[i]) continue;
        UnmappedBone bone;
        bone.bone = static_cast<int>(i);
        const int above = mappedAbove[i], below = mappedBelow[i];
        if (tree.Above(static_cast<int>(i), sourceHips) && taken[static_cast<std::size_t>(sourceHips)]) {
            bone.folded = true;
            bone.note = "above the hips: its motion reaches the target in the hips' world pose";
        } else if (above >= 0 && below >= 0) {
            bone.folded = true;
            bone.note = "between " + Quoted(source[static_cast<std::size_t>(above)].name) + " and " +
                        Quoted(source[static_cast<std::size_t>(below)].name) + ": folded into the mapped bone below it";
        } else {
            bone.note = below < 0 ? "no mapped bone below it: dropped" : "no mapped bone above it: dropped";
        }
        m.unmapped.push_back(std::move(bone));
    }
    mapping = std::move(m);
    return status;
}

Status Retarget(const Character& source, std::size_t animation, const std::vector<dx8::MatrixTrack>& target,
                const SkeletonMapping& mapping, Animation& out, const RetargetOptions& options) {
    if (animation >= source.animations.size())
        return Status::Failure("no animation " + std::to_string(animation) + ": the character has " +
                               std::to_string(source.animations.size()));
    const Animation& motion = source.animations[animation];
    const std::vector<dx8::MatrixTrack>& frames = source.frames;
    if (motion.tracks.size() != frames.size())
        return Status::Failure("the animation " + Quoted(motion.name) + " has " + std::to_string(motion.tracks.size()) +
                               " tracks for " + std::to_string(frames.size()) + " frames");
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (motion.tracks[i].name != frames[i].name || motion.tracks[i].parent != frames[i].parent)
            return Status::Failure("the animation " + Quoted(motion.name) + "'s track " + std::to_string(i) + " (" +
                                   Quoted(motion.tracks[i].name) + ") is not the character's frame " +
                                   Quoted(frames[i].name));
    bool same = mapping.bones.size() == target.size() && mapping.sourceNames.size() == frames.size() &&
                mapping.targetRoles.roles.size() == target.size() && mapping.sourceRoles.roles.size() == frames.size();
    for (std::size_t i = 0; same && i < target.size(); ++i)
        same = mapping.bones[i].name == target[i].name && mapping.bones[i].source >= -1 &&
               mapping.bones[i].source < static_cast<int>(frames.size());
    for (std::size_t i = 0; same && i < frames.size(); ++i) same = mapping.sourceNames[i] == frames[i].name;
    same = same && mapping.targetRoles.hips >= -1 && mapping.targetRoles.hips < static_cast<int>(target.size()) &&
           mapping.sourceRoles.hips >= -1 && mapping.sourceRoles.hips < static_cast<int>(frames.size());
    if (!same) return Status::Failure("the mapping was made for other skeletons");

    std::vector<std::uint32_t> ticks;
    if (options.stepTicks == 0) {
        ticks = KeyTicks(motion.tracks);
    } else {
        const std::uint32_t last = LastTick(motion.tracks);
        for (std::uint64_t t = 0; t <= last && ticks.size() <= kMaxRetargetKeys; t += options.stepTicks)
            ticks.push_back(static_cast<std::uint32_t>(t));
        if (ticks.back() != last) ticks.push_back(last);
    }
    if (ticks.empty()) ticks.push_back(0);
    if (!target.empty() && ticks.size() > kMaxRetargetKeys / target.size())
        return Status::Failure("the animation " + Quoted(motion.name) + " would take " + std::to_string(ticks.size()) +
                               " keys for each of " + std::to_string(target.size()) + " bones, more than " +
                               std::to_string(kMaxRetargetKeys) + " in all");

    // The rest poses.
    const Tree sourceTree(frames), targetTree(target);
    const std::vector<D3DXMATRIX> sourceRest = RestWorld(frames, sourceTree);
    const std::vector<D3DXMATRIX> targetRest = RestWorld(target, targetTree);
    std::vector<V3> sourcePositions, targetPositions;
    std::vector<D3DXQUATERNION> sourceRestRotation, targetRestRotation;
    for (const D3DXMATRIX& w : sourceRest) {
        sourcePositions.push_back(Position(w));
        sourceRestRotation.push_back(Decompose(w).rotation);
    }
    for (const D3DXMATRIX& w : targetRest) {
        targetPositions.push_back(Position(w));
        targetRestRotation.push_back(Decompose(w).rotation);
    }
    std::vector<Decomposed> targetLocal;
    for (const auto& bone : target) targetLocal.push_back(Decompose(bone.rest));
    const double sourceSize = Extent(sourcePositions), targetSize = Extent(targetPositions);

    const D3DXQUATERNION facing = Normalized(Facing(mapping.sourceRoles, mapping.targetRoles));
    D3DXMATRIX facingMatrix;
    D3DXMatrixRotationQuaternion(&facingMatrix, &facing);
    auto turn = [&](V3 v) {
        const D3DXVECTOR3 in = ToVector(v);
        D3DXVECTOR3 o;
        D3DXVec3TransformNormal(&o, &in, &facingMatrix);
        return ToV3(o);
    };

    // The corrections C, one per mapped target bone.
    const std::size_t n = target.size();
    std::vector<D3DXQUATERNION> align(n), correction(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int parent = targetTree.parent[i];
        const D3DXQUATERNION inherited = parent >= 0 ? align[static_cast<std::size_t>(parent)] : D3DXQUATERNION();
        align[i] = inherited;
        const int s = mapping.bones[i].source;
        if (s < 0) continue;
        const Role role = mapping.bones[i].role;
        if (role == Role::Hips) align[i] = D3DXQUATERNION();
        for (Role next : Successors(role)) {
            const int c = mapping.targetRoles.Find(next);
            if (c < 0 || !targetTree.Above(static_cast<int>(i), c)) continue;
            const int sc = mapping.bones[static_cast<std::size_t>(c)].source;
            if (sc < 0 || !sourceTree.Above(s, sc)) continue;
            const V3 t = targetPositions[static_cast<std::size_t>(c)] - targetPositions[i];
            const V3 u =
                turn(sourcePositions[static_cast<std::size_t>(sc)] - sourcePositions[static_cast<std::size_t>(s)]);
            if (!(Length(t) > 1e-4 * targetSize) || !(Length(u) > 1e-4 * sourceSize)) continue;
            align[i] = Swing(u, t);
            break;
        }
        correction[i] = Normalized(Mul(Mul(Mul(targetRestRotation[i], Conj(align[i])), Conj(facing)),
                                       Conj(sourceRestRotation[static_cast<std::size_t>(s)])));
    }

    const double ratio = HipHeight(mapping.targetRoles, targetPositions, targetSize) /
                         HipHeight(mapping.sourceRoles, sourcePositions, sourceSize);
    const int hips = mapping.targetRoles.hips;
    const int hipsSource = hips >= 0 ? mapping.bones[static_cast<std::size_t>(hips)].source : -1;
    // Where the hips' move is measured from: their rest, raised or lowered
    // by how far the ground the motion stands on lies from the ground of the
    // rest pose. Motion capture files keep their rest pose at the origin
    // (the root's OFFSET 0, the feet below the ground) while the motion
    // stands on the ground; measured from the rest alone, such a motion
    // would lift the target by its whole hip height.
    V3 hipsFrom;
    if (hipsSource >= 0) {
        hipsFrom = sourcePositions[static_cast<std::size_t>(hipsSource)];
        const V3 sourceUp = ToV3(mapping.sourceRoles.up);
        std::vector<std::size_t> feet;
        for (Role r : {Role::LeftFoot, Role::RightFoot, Role::LeftToes, Role::RightToes})
            if (const int b = mapping.sourceRoles.Find(r); b >= 0) feet.push_back(static_cast<std::size_t>(b));
        if (!feet.empty()) {
            auto lowest = [&](const std::vector<V3>& positions) {
                double low = std::numeric_limits<double>::infinity();
                for (std::size_t f : feet) low = std::min(low, Dot(positions[f], sourceUp));
                return low;
            };
            // At the source's own keys: in between, interpolation may dip a foot.
            std::vector<std::uint32_t> keys = KeyTicks(motion.tracks);
            if (keys.empty()) keys.push_back(0);
            double ground = std::numeric_limits<double>::infinity();
            for (std::uint32_t tick : keys) {
                std::vector<V3> at;
                for (const D3DXMATRIX& w : WorldMatrices(motion.tracks, tick)) at.push_back(Position(w));
                ground = std::min(ground, lowest(at));
            }
            const double shift = ground - lowest(sourcePositions);
            if (std::isfinite(shift)) hipsFrom = hipsFrom + sourceUp * shift;
        }
    }
    // The target's root frame above its hips carries the travel on the
    // ground, as the player's root motion reads it from a character's first
    // frame; without one (the hips are the root) the hips carry it all.
    int carrier = -1;
    if (hips >= 0)
        for (int p = targetTree.Parent(hips); p >= 0; p = targetTree.Parent(p)) carrier = p;
    const V3 up = ToV3(mapping.targetRoles.up);

    Animation result;
    result.name = motion.name;
    result.keysPerSecond = motion.keysPerSecond;
    result.tracks.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        dx8::MatrixTrack& track = result.tracks[i];
        track.name = target[i].name;
        track.hasName = target[i].hasName;
        track.parent = target[i].parent;
        track.rest = target[i].rest;
        track.rotationKeys.reserve(ticks.size());
        track.translationKeys.reserve(ticks.size());
    }
    bool singular = false;
    std::vector<D3DXMATRIX> world(n);
    std::vector<D3DXQUATERNION> worldRotation(n);
    for (std::uint32_t tick : ticks) {
        const std::vector<D3DXMATRIX> sourceWorld = WorldMatrices(motion.tracks, tick);
        // The hips' move from their rest in target world, and its part along
        // the ground, which the carrier takes; the hips then keep what is
        // left (the bob along the up axis) relative to it.
        V3 moved;
        if (hipsSource >= 0) {
            const auto hs = static_cast<std::size_t>(hipsSource);
            moved = turn((Position(sourceWorld[hs]) - hipsFrom) * ratio);
        }
        const V3 ground = moved - up * Dot(moved, up);
        for (std::size_t i = 0; i < n; ++i) {
            const int parent = targetTree.parent[i];
            const D3DXMATRIX parentWorld = parent >= 0 ? world[static_cast<std::size_t>(parent)] : D3DXMATRIX();
            const D3DXQUATERNION parentRotation =
                parent >= 0 ? worldRotation[static_cast<std::size_t>(parent)] : D3DXQUATERNION();
            const int s = mapping.bones[i].source;
            D3DXQUATERNION local = targetLocal[i].rotation;
            D3DXVECTOR3 translation = targetLocal[i].translation;
            if (s >= 0) {
                const D3DXQUATERNION now = Decompose(sourceWorld[static_cast<std::size_t>(s)]).rotation;
                worldRotation[i] = Normalized(Mul(Mul(correction[i], now), facing));
                local = Normalized(Mul(worldRotation[i], Conj(parentRotation)));
            } else {
                worldRotation[i] = Normalized(Mul(local, parentRotation));
            }
            if (static_cast<int>(i) == carrier && hipsSource >= 0) {
                // The travel only: the heading of a source root that turns
                // about the up axis (a turning walk) stays in the hips' world
                // rotation, the carrier takes no turn for it. It is a root,
                // so its translation is in world space already.
                translation.x += static_cast<float>(ground.x);
                translation.y += static_cast<float>(ground.y);
                translation.z += static_cast<float>(ground.z);
            }
            if (static_cast<int>(i) == hips && hipsSource >= 0) {
                const V3 at{targetPositions[i].x + moved.x, targetPositions[i].y + moved.y,
                            targetPositions[i].z + moved.z};
                D3DXMATRIX inverse;
                if (D3DXMatrixInverse(&inverse, nullptr, &parentWorld)) {
                    const D3DXVECTOR3 point = ToVector(at);
                    D3DXVec3TransformCoord(&translation, &point, &inverse);
                } else {
                    singular = true;
                }
            }
            D3DXMATRIX m;
            D3DXMatrixTransformation(&m, nullptr, nullptr, &targetLocal[i].scale, nullptr, &local, &translation);
            world[i] = m * parentWorld;
            dx8::MatrixTrack& track = result.tracks[i];
            if (!track.rotationKeys.empty() && D3DXQuaternionDot(&track.rotationKeys.back().value, &local) < 0)
                local = {-local.x, -local.y, -local.z, -local.w};
            track.rotationKeys.push_back({tick, local});
            track.translationKeys.push_back({tick, translation});
        }
    }
    Status status;
    if (singular)
        status.warnings.push_back("the parent of the target's hips " +
                                  Quoted(target[static_cast<std::size_t>(hips)].name) +
                                  " has no inverse at some ticks: the hips keep their rest translation there");
    out = std::move(result);
    return status;
}

}  // namespace velmora::ximport

// The animated GIF of a playback: the skeleton seen from the front and from
// the side, orthographic, side by side. Bones are lines from parent to child
// (the character's left side blue, its right side orange, the middle dark),
// joints dots; the skinned mesh, when the record holds it, is a light
// silhouette behind them; the ground (y = 0) is a line with a tick every
// 25 cm. The camera follows the figure: both views stay centred on the root
// frame, at one scale taken from the character's rest pose, so the figure
// neither jumps nor shrinks, and the ticks running by show its travel; each
// picture is drawn as its frame comes, needing nothing of later ones. A band
// under the views names the time, the frame and the instructions playing,
// with their weights. After the first picture only the rectangle that
// changed is written (the rest is kept from the picture before).
#include <gif_lib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

constexpr int kViewWidth = 240;
constexpr int kViewHeight = 320;
constexpr int kBand = 44;  // the label band under the views
constexpr int kHeight = kViewHeight + kBand;
constexpr int kWidth = 2 * kViewWidth;
constexpr int kMargin = 16;
constexpr float kTick = 0.25f;    // ground ticks, metres (four to the metre)
constexpr float kFarTick = 1e6f;  // ticks farther from the origin than this are not drawn

enum Colour : GifPixelType {
    kBackground,
    kSilhouette,
    kBone,
    kJoint,
    kGround,
    kDivider,
    kLeftBone,
    kRightBone,
    kText,
    kBandBackground,
    kColourCount
};
constexpr GifColorType kPalette[16] = {{255, 255, 255}, {214, 220, 230}, {40, 60, 120},  {210, 50, 40},
                                       {150, 150, 150}, {200, 200, 200}, {30, 110, 230}, {240, 130, 20},
                                       {30, 30, 30},    {242, 242, 242}, {0, 0, 0},      {0, 0, 0},
                                       {0, 0, 0},       {0, 0, 0},       {0, 0, 0},      {0, 0, 0}};

// The side of the body a frame is on, from its name: -1 right, 1 left, 0 neither.
int SideOf(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends = [&](const char* tail) {
        const std::size_t n = std::strlen(tail);
        return lower.size() > n && lower.compare(lower.size() - n, n, tail) == 0;
    };
    if (lower.find("left") != std::string::npos || lower.rfind("l_", 0) == 0 || ends("_l") || ends(".l")) return 1;
    if (lower.find("right") != std::string::npos || lower.rfind("r_", 0) == 0 || ends("_r") || ends(".r")) return -1;
    return 0;
}

// Which frames are drawn: the bones (frames named by skin weights), or every
// frame of a character without skin weights.
std::vector<bool> DrawnFrames(const dx8::ObjectData& data) {
    std::vector<bool> drawn(data.frames.size(), false);
    bool any = false;
    for (const dx8::Mesh& mesh : data.meshes)
        for (const dx8::SkinWeights& skin : mesh.skinWeights) {
            // Unlike the skinned character, a frame index past the frames is
            // not looked up by name: that bone is not drawn.
            const int bone = skin.frameIndex >= 0 ? skin.frameIndex : dx8::BoneFrame(data, skin);
            if (bone >= 0 && bone < static_cast<int>(drawn.size())) drawn[static_cast<std::size_t>(bone)] = any = true;
        }
    if (!any) drawn.assign(drawn.size(), true);
    return drawn;
}

// The matrices are in Direct3D's row vector layout, where the translation is the fourth row.
D3DXVECTOR3 Position(const D3DXMATRIX& world) { return {world._41, world._42, world._43}; }

// Places world points in the two views: front (x right, y up) and side
// (forward, -z, to the right, y up).
struct Framing {
    float scale = 1;
    float frontX = 0, sideX = 0, baseY = 0;  // world coordinates at the view centres / the picture's middle

    void Fit(float minX, float maxX, float minY, float maxY, float minZ, float maxZ) {
        const float usableW = kViewWidth - 2.0f * kMargin, usableH = kViewHeight - 2.0f * kMargin;
        const float range = std::max({maxX - minX, maxZ - minZ, 1e-6f});
        scale = std::min(usableW / range, usableH / std::max(maxY - minY, 1e-6f));
        frontX = 0.5f * (minX + maxX);
        sideX = -0.5f * (minZ + maxZ);
        baseY = 0.5f * (minY + maxY);
    }
    // Pixel coordinates of a point in view 0 (front) or 1 (side).
    void Project(const D3DXVECTOR3& p, int view, float& px, float& py) const {
        const float h = view == 0 ? p.x - frontX : -p.z - sideX;
        px = view * kViewWidth + 0.5f * kViewWidth + h * scale;
        py = 0.5f * kViewHeight - (p.y - baseY) * scale;
    }
};

// A pixel coordinate the rasteriser takes: finite and near enough to the
// picture for its pixel numbers to fit an int. Anything else (a NaN or an
// infinity from a broken scene, a point far away) is not drawn.
constexpr float kFarAway = 1e5f;
bool Drawable(float v) { return std::isfinite(v) && std::fabs(v) < kFarAway; }

class Canvas {
public:
    Canvas() : pixels_(static_cast<std::size_t>(kWidth) * kHeight, kBackground) {}
    void Clear() { std::fill(pixels_.begin(), pixels_.end(), kBackground); }
    GifPixelType* Row(int y) { return &pixels_[static_cast<std::size_t>(y) * kWidth]; }
    const std::vector<GifPixelType>& Pixels() const { return pixels_; }

    // Within a view (0 front, 1 side), or with view -1 in the band under them.
    void Put(int x, int y, GifPixelType c, int view) {
        const int left = view < 0 ? 0 : view * kViewWidth, right = view < 0 ? kWidth : left + kViewWidth;
        const int top = view < 0 ? kViewHeight : 0, bottom = view < 0 ? kHeight : kViewHeight;
        if (x >= left && x < right && y >= top && y < bottom) pixels_[static_cast<std::size_t>(y) * kWidth + x] = c;
    }
    void Disc(float cx, float cy, float r, GifPixelType c, int view) {
        if (!Drawable(cx) || !Drawable(cy) || !Drawable(r)) return;
        for (int y = static_cast<int>(std::floor(cy - r)); y <= static_cast<int>(std::ceil(cy + r)); ++y)
            for (int x = static_cast<int>(std::floor(cx - r)); x <= static_cast<int>(std::ceil(cx + r)); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) Put(x, y, c, view);
    }
    void Line(float x0, float y0, float x1, float y1, float width, GifPixelType c, int view) {
        if (!Drawable(x0) || !Drawable(y0) || !Drawable(x1) || !Drawable(y1)) return;
        const float length = std::hypot(x1 - x0, y1 - y0);
        const int steps = std::max(1, static_cast<int>(std::ceil(length)));
        for (int i = 0; i <= steps; ++i) {
            const float t = static_cast<float>(i) / steps;
            Disc(x0 + t * (x1 - x0), y0 + t * (y1 - y0), 0.5f * width, c, view);
        }
    }
    void Triangle(const float (&x)[3], const float (&y)[3], GifPixelType c, int view) {
        for (int k = 0; k < 3; ++k)
            if (!Drawable(x[k]) || !Drawable(y[k])) return;
        const float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        if (std::fabs(area) < 1e-6f) return;
        const int x0 = std::max(view * kViewWidth, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
        const int x1 = std::min((view + 1) * kViewWidth - 1, static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))));
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
        const int y1 = std::min(kViewHeight - 1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))));
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px) {
                const float sx = px + 0.5f, sy = py + 0.5f;
                float w[3];
                for (int e = 0; e < 3; ++e) {
                    const int a = (e + 1) % 3, b = (e + 2) % 3;
                    w[e] = ((x[b] - x[a]) * (sy - y[a]) - (sx - x[a]) * (y[b] - y[a])) / area;
                }
                if (w[0] >= 0 && w[1] >= 0 && w[2] >= 0) Put(px, py, c, view);
            }
    }

private:
    std::vector<GifPixelType> pixels_;
};

// A 5 x 7 pixel font: capital letters, digits and a few signs; other
// characters are drawn as their capital, or left blank.
struct Glyph {
    char letter;
    std::uint8_t rows[7];  // bit 4 is the leftmost pixel
};
constexpr Glyph kGlyphs[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
};

// Draws `text` from (x, y) on; the x after it.
int Text(Canvas& canvas, int x, int y, const std::string& text, GifPixelType colour, int view) {
    for (char c : text) {
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const Glyph& glyph : kGlyphs)
            if (glyph.letter == upper)
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (glyph.rows[row] & (0x10 >> col)) canvas.Put(x + col, y + row, colour, view);
        x += 6;
    }
    return x;
}

// The band under the views: time and frame, then the instructions with
// their weights, as many as fit.
void Label(Canvas& canvas, const Playback& playback, const FrameRecord& frame, std::int64_t f) {
    for (int y = kViewHeight; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) canvas.Put(x, y, kBandBackground, -1);
    char line[96];
    std::snprintf(line, sizeof line, "T %.2f S   FRAME %lld/%lld", static_cast<double>(frame.milliseconds) / 1000.0,
                  static_cast<long long>(f), static_cast<long long>(playback.FrameCount() - 1));
    const int end = Text(canvas, 6, kViewHeight + 5, line, kText, -1);
    if (frame.instructions.empty()) Text(canvas, end + 18, kViewHeight + 5, "NOTHING PLAYS", kText, -1);
    const int left = Text(canvas, kWidth - 6 - 6 * 11, kViewHeight + 5, "LEFT", kLeftBone, -1);
    Text(canvas, left + 6, kViewHeight + 5, "RIGHT", kRightBone, -1);
    // Three columns, two rows.
    const std::size_t shown = std::min<std::size_t>(frame.instructions.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) {
        const InstructionSample& s = frame.instructions[i];
        std::string label = playback.GroupLabel(s.group);
        if (label.size() > 14) label.resize(14);
        std::snprintf(line, sizeof line, "%s %.2f", label.c_str(), std::isfinite(s.weight) ? s.weight : 0.0f);
        if (i == 5 && frame.instructions.size() > 6)
            std::snprintf(line, sizeof line, "+%zu MORE", frame.instructions.size() - 5);
        Text(canvas, 6 + static_cast<int>(i % 3) * 158, kViewHeight + 18 + static_cast<int>(i / 3) * 11, line, kText,
             -1);
    }
}

class GifWriter : public OutputWriter {
public:
    using OutputWriter::OutputWriter;
    ~GifWriter() override {
        if (gif_) {
            int error = 0;
            EGifCloseFile(gif_, &error);
        }
    }

    Status Frame(const Playback& playback, const FrameRecord& frame) override {
        const std::int64_t f = index_++;
        canvas_.Clear();
        FollowRoot(frame);
        for (int view = 0; view < 2; ++view) {
            DrawSilhouette(frame, view);
            DrawGround(view);
            DrawSkeleton(playback, frame, view);
        }
        for (int y = 0; y < kViewHeight; ++y) canvas_.Put(kViewWidth, y, kDivider, 1);
        Text(canvas_, 6, 6, "FRONT", kGround, 0);
        Text(canvas_, kViewWidth + 6, 6, "SIDE", kGround, 1);
        Label(canvas_, playback, frame, f);
        if (Status put = PutPicture(f); !put) return put;
        std::swap(canvas_, previous_);
        return {};
    }

protected:
    Status Start(const Playback& playback) override {
        drawn_ = DrawnFrames(playback.character);
        clock_ = FrameClock(playback.fps);
        FitRestPose(playback);
        // Bones take the colour of their side.
        const int bones = playback.BoneCount();
        colours_.assign(static_cast<std::size_t>(bones), kBone);
        for (int b = 0; b < bones; ++b) {
            const int side = SideOf(playback.BoneName(b));
            colours_[static_cast<std::size_t>(b)] = side > 0 ? kLeftBone : side < 0 ? kRightBone : kBone;
        }
        // Triangles of the meshes, as indices into the skinned vertices.
        for (const dx8::Mesh& mesh : playback.character.meshes) {
            for (const auto& face : mesh.faces)
                for (std::size_t k = 2; k < face.size(); ++k)
                    if (face[0] < mesh.positions.size() && face[k - 1] < mesh.positions.size() &&
                        face[k] < mesh.positions.size())
                        triangles_.insert(triangles_.end(), {base_ + face[0], base_ + face[k - 1], base_ + face[k]});
            base_ += static_cast<std::uint32_t>(mesh.positions.size());
        }
        return OpenGif();
    }

    Status End(const Playback&) override {
        if (index_ == 0) return Status::Failure(Path() + ": the playback has no frames");
        GifFileType* gif = gif_;
        gif_ = nullptr;
        int error = 0;
        if (EGifCloseFile(gif, &error) == GIF_ERROR) return written_ ? CannotWrite(GifErrorString(error)) : written_;
        return Drain();
    }

private:
    // ---- framing

    // One scale for the whole playback, from the rest pose (its frames and
    // mesh) with room around it for the motions; the views follow the root.
    void FitRestPose(const Playback& playback) {
        const int bones = playback.BoneCount();
        float lo[3] = {std::numeric_limits<float>::max(), 0.0f, std::numeric_limits<float>::max()};
        float hi[3] = {std::numeric_limits<float>::lowest(), 0.0f, std::numeric_limits<float>::lowest()};
        auto include = [&](const D3DXVECTOR3& p) {
            const float v[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a)
                if (std::isfinite(v[a])) {
                    lo[a] = std::min(lo[a], v[a]);
                    hi[a] = std::max(hi[a], v[a]);
                }
        };
        std::vector<D3DXMATRIX> rest(static_cast<std::size_t>(bones));
        for (int b = 0; b < bones; ++b) {
            const dx8::Frame& frame = playback.character.frames[static_cast<std::size_t>(b)];
            const int p = frame.parent;
            rest[static_cast<std::size_t>(b)] =
                p >= 0 && p < b ? frame.transform * rest[static_cast<std::size_t>(p)] : frame.transform;
            if (drawn_[static_cast<std::size_t>(b)]) include(Position(rest[static_cast<std::size_t>(b)]));
        }
        for (const dx8::Mesh& mesh : playback.character.meshes)
            for (const D3DXVECTOR3& v : mesh.positions) include(v);
        if (lo[0] > hi[0]) lo[0] = hi[0] = lo[2] = hi[2] = 0.0f;
        const float reach = 0.1f * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-3f});
        framing_.Fit(lo[0] - reach, hi[0] + reach, lo[1], hi[1] + reach / 2, lo[2] - reach, hi[2] + reach);
        restRoot_ = bones > 0 ? Position(rest[0]) : D3DXVECTOR3{0, 0, 0};
        restFrontX_ = framing_.frontX;
        restSideX_ = framing_.sideX;
    }

    // Follow the root frame on the ground.
    void FollowRoot(const FrameRecord& frame) {
        if (frame.bones.empty()) return;
        const D3DXVECTOR3 root = Position(frame.bones[0].world);
        if (std::isfinite(root.x) && std::isfinite(root.z)) {
            framing_.frontX = restFrontX_ + root.x - restRoot_.x;
            framing_.sideX = restSideX_ - (root.z - restRoot_.z);
        }
    }

    // ---- rasterising, one view at a time

    void DrawSilhouette(const FrameRecord& frame, int view) {
        if (frame.skin.size() < base_) return;
        for (std::size_t t = 0; t + 2 < triangles_.size(); t += 3) {
            float x[3], y[3];
            for (int k = 0; k < 3; ++k) framing_.Project(frame.skin[triangles_[t + k]], view, x[k], y[k]);
            canvas_.Triangle(x, y, kSilhouette, view);
        }
    }

    void DrawGround(int view) {
        float gx, gy;
        framing_.Project({0, 0, 0}, view, gx, gy);
        if (!Drawable(gy)) return;
        // The line and its ticks on whole pixels: a one-pixel line drawn at
        // a fraction of a pixel lights nothing where it falls between
        // pixel centres, which made ticks vanish as the camera moved.
        const int row = static_cast<int>(std::lround(gy));
        for (int x = view * kViewWidth; x < (view + 1) * kViewWidth; ++x) canvas_.Put(x, row, kGround, view);
        // Ticks at fixed places on the ground, so the travel shows. Counted
        // in whole ticks (at most one per pixel column), so a figure far
        // off the origin cannot stall the loop.
        const float centre = view == 0 ? framing_.frontX : framing_.sideX;
        const float half = 0.5f * kViewWidth / framing_.scale;
        const float first = std::floor((centre - half) / kTick);
        const float count = 2.0f * half / kTick + 2.0f;
        if (!std::isfinite(first) || std::fabs(first) >= kFarTick || !std::isfinite(count)) return;
        for (int i = 0; i < static_cast<int>(std::min(count, static_cast<float>(kViewWidth))); ++i) {
            const long long tick = static_cast<long long>(first) + i;
            const float at = static_cast<float>(tick) * kTick;
            float tx, ty;
            framing_.Project(view == 0 ? D3DXVECTOR3{at, 0, 0} : D3DXVECTOR3{0, 0, -at}, view, tx, ty);
            if (!Drawable(tx)) continue;
            const int column = static_cast<int>(std::lround(tx)), length = tick % 4 == 0 ? 10 : 5;
            for (int y = row + 1; y <= row + length; ++y) canvas_.Put(column, y, kGround, view);
        }
    }

    // Bones from parent to child, then the joints over them.
    void DrawSkeleton(const Playback& playback, const FrameRecord& frame, int view) {
        const int bones = std::min(playback.BoneCount(), static_cast<int>(frame.bones.size()));
        std::vector<float> px(static_cast<std::size_t>(bones)), py(static_cast<std::size_t>(bones));
        for (int b = 0; b < bones; ++b)
            framing_.Project(Position(frame.bones[static_cast<std::size_t>(b)].world), view,
                             px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)]);
        for (int b = 0; b < bones; ++b) {
            const int p = playback.Parent(b);
            if (p >= 0 && p < b && drawn_[static_cast<std::size_t>(b)] && drawn_[static_cast<std::size_t>(p)])
                canvas_.Line(px[static_cast<std::size_t>(p)], py[static_cast<std::size_t>(p)],
                             px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)], 2.5f,
                             colours_[static_cast<std::size_t>(b)], view);
        }
        for (int b = 0; b < bones; ++b)
            if (drawn_[static_cast<std::size_t>(b)])
                canvas_.Disc(px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)], 3.0f, kJoint, view);
    }

    // ---- encoding

    struct Rect {
        int x0, y0, x1, y1;  // inclusive
    };
    // The rectangle that differs from the picture before (all of the first).
    Rect Changed(std::int64_t f) {
        if (f == 0) return {0, 0, kWidth - 1, kHeight - 1};
        Rect r{kWidth, kHeight, -1, -1};
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (canvas_.Row(y)[x] != previous_.Row(y)[x]) {
                    r.x0 = std::min(r.x0, x);
                    r.x1 = std::max(r.x1, x);
                    r.y0 = std::min(r.y0, y);
                    r.y1 = std::max(r.y1, y);
                }
        if (r.x1 < 0) r = {0, 0, 0, 0};  // unchanged: one pixel, for the delay
        return r;
    }

    // Picture `f`: its delay, then the rectangle that changed.
    Status PutPicture(std::int64_t f) {
        const Rect r = Changed(f);
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSE_DO_NOT;
        control.UserInputFlag = false;
        control.DelayTime = clock_.DelayOf(f);
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_ERROR ||
            EGifPutImageDesc(gif_, r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, false, nullptr) == GIF_ERROR)
            return Failed();
        for (int y = r.y0; y <= r.y1; ++y)
            if (EGifPutLine(gif_, canvas_.Row(y) + r.x0, r.x1 - r.x0 + 1) == GIF_ERROR) return Failed();
        return {};
    }

    // The screen with the palette, looping for ever.
    Status OpenGif() {
        // giflib writes through WriteBytes into the temporary file.
        int error = 0;
        gif_ = EGifOpen(this, &GifWriter::WriteBytes, &error);
        if (!gif_) return CannotWrite(GifErrorString(error));
        EGifSetGifVersion(gif_, true);
        ColorMapObject* map = GifMakeMapObject(16, kPalette);
        if (!map) return Status::Failure(Path() + ": out of memory");
        const int described = EGifPutScreenDesc(gif_, kWidth, kHeight, 16, kBackground, map);
        GifFreeMapObject(map);
        if (described == GIF_ERROR) return Failed();
        const unsigned char loop[3] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif_, 11, "NETSCAPE2.0") == GIF_ERROR ||
            EGifPutExtensionBlock(gif_, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif_) == GIF_ERROR)
            return Failed();
        return {};
    }

    // giflib's output: buffered, into the temporary file; a failed write
    // keeps the system's reason.
    static int WriteBytes(GifFileType* gif, const GifByteType* data, int length) {
        auto* self = static_cast<GifWriter*>(gif->UserData);
        if (!self->written_ || length < 0) return 0;
        self->buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        if (self->buffer_.size() >= (1 << 16) && !self->Drain()) return 0;
        return length;
    }
    Status Drain() {
        if (written_) written_ = Put(buffer_);
        buffer_.clear();
        return written_;
    }
    Status Failed() const { return written_ ? CannotWrite(GifErrorString(gif_->Error)) : written_; }

    std::vector<bool> drawn_;
    std::vector<GifPixelType> colours_;  // of each bone, by its side
    FrameClock clock_{25};
    Framing framing_;
    // Where the framing stands on the rest pose, and the rest pose's root.
    float restFrontX_ = 0, restSideX_ = 0;
    D3DXVECTOR3 restRoot_{0, 0, 0};
    std::vector<std::uint32_t> triangles_;
    std::uint32_t base_ = 0;
    GifFileType* gif_ = nullptr;
    std::string buffer_;
    Status written_;  // how the buffer's writes went; the first failure stays
    Canvas canvas_, previous_;
    std::int64_t index_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> MakeGifWriter(const std::string& path) { return std::make_unique<GifWriter>(path); }

}  // namespace velmora::play

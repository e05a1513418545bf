// The animated GIF of a playback: the skeleton seen from the front and from
// the side, orthographic, side by side. Bones are lines from parent to child,
// joints dots; the skinned mesh, when the record holds it, is a light
// silhouette behind them; the ground (y = 0) is a line. Both views share one
// scale and one framing, taken from the whole playback, so the figure does
// not jump. After the first picture only the rectangle that changed is
// written (the rest is kept from the picture before).
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/output.h"

namespace velmora::play {

namespace {

constexpr int kViewWidth = 240;
constexpr int kHeight = 320;
constexpr int kWidth = 2 * kViewWidth;
constexpr int kMargin = 16;

enum Colour : GifPixelType { kBackground, kSilhouette, kBone, kJoint, kGround, kDivider, kColourCount };
constexpr GifColorType kPalette[8] = {{255, 255, 255}, {214, 220, 230}, {40, 60, 120}, {210, 50, 40},
                                      {150, 150, 150}, {200, 200, 200}, {0, 0, 0},     {0, 0, 0}};

// Which frames are drawn: the bones (frames named by skin weights), or every
// frame of a character without skin weights.
std::vector<bool> DrawnFrames(const dx8::ObjectData& data) {
    std::vector<bool> drawn(data.frames.size(), false);
    bool any = false;
    for (const dx8::Mesh& mesh : data.meshes)
        for (const dx8::SkinWeights& skin : mesh.skinWeights) {
            int bone = skin.frameIndex;
            if (bone < 0)
                for (std::size_t i = 0; i < data.frames.size() && bone < 0; ++i)
                    if (!skin.boneName.empty() && data.frames[i].name == skin.boneName) bone = static_cast<int>(i);
            if (bone >= 0 && bone < static_cast<int>(drawn.size())) drawn[static_cast<std::size_t>(bone)] = any = true;
        }
    if (!any) drawn.assign(drawn.size(), true);
    return drawn;
}

D3DXVECTOR3 Position(const D3DXMATRIX& world) { return {world._41, world._42, world._43}; }

// Places world points in the two views: front (x right, y up) and side
// (forward, -z, to the right, y up).
struct Framing {
    float scale = 1;
    float frontX = 0, sideX = 0, baseY = 0;  // world coordinates at the view centres / the picture's middle

    void Fit(float minX, float maxX, float minY, float maxY, float minZ, float maxZ) {
        const float usableW = kViewWidth - 2.0f * kMargin, usableH = kHeight - 2.0f * kMargin;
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
        py = 0.5f * kHeight - (p.y - baseY) * scale;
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

    void Put(int x, int y, GifPixelType c, int view) {
        const int left = view * kViewWidth;
        if (x >= left && x < left + kViewWidth && y >= 0 && y < kHeight)
            pixels_[static_cast<std::size_t>(y) * kWidth + x] = c;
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
        const int y1 = std::min(kHeight - 1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))));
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

// The view names in a 5 x 7 pixel font: the letters of "FRONT" and "SIDE".
struct Glyph {
    char letter;
    std::uint8_t rows[7];  // bit 4 is the leftmost pixel
};
constexpr Glyph kGlyphs[] = {
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
};

void Text(Canvas& canvas, int x, int y, const char* text, GifPixelType colour, int view) {
    for (; *text; ++text, x += 6)
        for (const Glyph& glyph : kGlyphs)
            if (glyph.letter == *text)
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (glyph.rows[row] & (0x10 >> col)) canvas.Put(x + col, y + row, colour, view);
}

}  // namespace

void DrawnExtent::Add(const Playback& playback, const FrameRecord& frame) {
    if (drawn_.size() != playback.character.frames.size()) drawn_ = DrawnFrames(playback.character);
    if (empty) {
        lo[0] = lo[2] = std::numeric_limits<float>::max();
        hi[0] = hi[2] = std::numeric_limits<float>::lowest();
        lo[1] = hi[1] = 0.0f;  // the ground is always in view
        empty = false;
    }
    auto include = [&](const D3DXVECTOR3& p) {
        const float v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a)
            if (std::isfinite(v[a])) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
    };
    const int bones = playback.BoneCount();
    for (int b = 0; b < bones && b < static_cast<int>(frame.bones.size()); ++b)
        if (drawn_[static_cast<std::size_t>(b)]) include(Position(frame.bones[static_cast<std::size_t>(b)].world));
    for (const D3DXVECTOR3& v : frame.skin) include(v);
}

DrawnExtent DrawnExtent::Of(const Playback& playback) {
    DrawnExtent extent;
    for (const FrameRecord& frame : playback.frames) extent.Add(playback, frame);
    return extent;
}

namespace {

class GifWriter : public OutputWriter {
public:
    GifWriter(const std::string& path, const DrawnExtent& extent) : OutputWriter(path), extent_(extent) {}
    ~GifWriter() override {
        if (gif_) {
            int error = 0;
            EGifCloseFile(gif_, &error);
        }
    }

    void SetExtent(const DrawnExtent& extent) override { extent_ = extent; }

    std::string Frame(const Playback& playback, const FrameRecord& frame) override {
        const int bones = playback.BoneCount();
        const std::int64_t f = index_++;
        canvas_.Clear();
        for (int view = 0; view < 2; ++view) {
            if (frame.skin.size() >= base_)
                for (std::size_t t = 0; t + 2 < triangles_.size(); t += 3) {
                    float x[3], y[3];
                    for (int k = 0; k < 3; ++k) framing_.Project(frame.skin[triangles_[t + k]], view, x[k], y[k]);
                    canvas_.Triangle(x, y, kSilhouette, view);
                }
            float gx, gy;
            framing_.Project({0, 0, 0}, view, gx, gy);
            canvas_.Line(view * kViewWidth, gy, (view + 1) * kViewWidth - 1.0f, gy, 1, kGround, view);
            std::vector<float> px(static_cast<std::size_t>(bones)), py(static_cast<std::size_t>(bones));
            for (int b = 0; b < bones && b < static_cast<int>(frame.bones.size()); ++b)
                framing_.Project(Position(frame.bones[static_cast<std::size_t>(b)].world), view,
                                 px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)]);
            for (int b = 0; b < bones && b < static_cast<int>(frame.bones.size()); ++b) {
                const int p = playback.Parent(b);
                if (p >= 0 && p < b && drawn_[static_cast<std::size_t>(b)] && drawn_[static_cast<std::size_t>(p)])
                    canvas_.Line(px[static_cast<std::size_t>(p)], py[static_cast<std::size_t>(p)],
                                 px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)], 2.5f, kBone, view);
            }
            for (int b = 0; b < bones && b < static_cast<int>(frame.bones.size()); ++b)
                if (drawn_[static_cast<std::size_t>(b)])
                    canvas_.Disc(px[static_cast<std::size_t>(b)], py[static_cast<std::size_t>(b)], 3.0f, kJoint, view);
        }
        for (int y = 0; y < kHeight; ++y) canvas_.Put(kViewWidth, y, kDivider, 1);
        Text(canvas_, 6, 6, "FRONT", kGround, 0);
        Text(canvas_, kViewWidth + 6, 6, "SIDE", kGround, 1);

        // The rectangle that differs from the picture before (all of the first).
        int x0 = 0, y0 = 0, x1 = kWidth - 1, y1 = kHeight - 1;
        if (f > 0) {
            x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    if (canvas_.Row(y)[x] != previous_.Row(y)[x]) {
                        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                    }
            if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // unchanged: one pixel, for the delay
        }
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSE_DO_NOT;
        control.UserInputFlag = false;
        control.DelayTime = clock_.DelayOf(f);
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_ERROR ||
            EGifPutImageDesc(gif_, x0, y0, x1 - x0 + 1, y1 - y0 + 1, false, nullptr) == GIF_ERROR)
            return Failed();
        for (int y = y0; y <= y1; ++y)
            if (EGifPutLine(gif_, canvas_.Row(y) + x0, x1 - x0 + 1) == GIF_ERROR) return Failed();
        std::swap(canvas_, previous_);
        return {};
    }

protected:
    std::string Start(const Playback& playback) override {
        drawn_ = DrawnFrames(playback.character);
        clock_ = FrameClock(playback.fps);
        // Framing from every drawn joint and skinned vertex of every frame, and the ground.
        float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        if (!extent_.empty)
            for (int a = 0; a < 3; ++a) lo[a] = extent_.lo[a], hi[a] = extent_.hi[a];
        if (lo[0] > hi[0]) lo[0] = hi[0] = lo[2] = hi[2] = 0.0f;
        framing_.Fit(lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);

        // Triangles of the meshes, as indices into the skinned vertices.
        for (const dx8::Mesh& mesh : playback.character.meshes) {
            for (const auto& face : mesh.faces)
                for (std::size_t k = 2; k < face.size(); ++k)
                    if (face[0] < mesh.positions.size() && face[k - 1] < mesh.positions.size() &&
                        face[k] < mesh.positions.size())
                        triangles_.insert(triangles_.end(), {base_ + face[0], base_ + face[k - 1], base_ + face[k]});
            base_ += static_cast<std::uint32_t>(mesh.positions.size());
        }

        // giflib writes through WriteBytes into the temporary file.
        int error = 0;
        gif_ = EGifOpen(this, &GifWriter::WriteBytes, &error);
        if (!gif_) return CannotWrite(GifErrorString(error));
        EGifSetGifVersion(gif_, true);
        ColorMapObject* map = GifMakeMapObject(8, kPalette);
        if (!map) return Path() + ": out of memory";
        const int described = EGifPutScreenDesc(gif_, kWidth, kHeight, 8, kBackground, map);
        GifFreeMapObject(map);
        if (described == GIF_ERROR) return Failed();
        // Loop for ever.
        const unsigned char loop[3] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
            EGifPutExtensionBlock(gif_, 11, "NETSCAPE2.0") == GIF_ERROR ||
            EGifPutExtensionBlock(gif_, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif_) == GIF_ERROR)
            return Failed();
        return {};
    }

    std::string End(const Playback&) override {
        if (index_ == 0) return Path() + ": the playback has no frames";
        GifFileType* gif = gif_;
        gif_ = nullptr;
        int error = 0;
        if (EGifCloseFile(gif, &error) == GIF_ERROR)
            return writeError_.empty() ? CannotWrite(GifErrorString(error)) : writeError_;
        return Drain();
    }

private:
    // giflib's output: buffered, into the temporary file; a failed write
    // keeps the system's reason.
    static int WriteBytes(GifFileType* gif, const GifByteType* data, int length) {
        auto* self = static_cast<GifWriter*>(gif->UserData);
        if (!self->writeError_.empty() || length < 0) return 0;
        self->buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        if (self->buffer_.size() >= (1 << 16) && !self->Drain().empty()) return 0;
        return length;
    }
    std::string Drain() {
        if (writeError_.empty()) writeError_ = Put(buffer_);
        buffer_.clear();
        return writeError_;
    }
    std::string Failed() const { return writeError_.empty() ? CannotWrite(GifErrorString(gif_->Error)) : writeError_; }

    DrawnExtent extent_;
    std::vector<bool> drawn_;
    FrameClock clock_{25};
    Framing framing_;
    std::vector<std::uint32_t> triangles_;
    std::uint32_t base_ = 0;
    GifFileType* gif_ = nullptr;
    std::string buffer_, writeError_;
    Canvas canvas_, previous_;
    std::int64_t index_ = 0;
};

}  // namespace

std::unique_ptr<OutputWriter> MakeGifWriter(const std::string& path, const DrawnExtent& extent) {
    return std::make_unique<GifWriter>(path, extent);
}

}  // namespace velmora::play

// The pose of a rendered frame: each instruction's motion sampled for all
// its bones at once with this blender's own cursors, straight into scale,
// rotation and translation, then every bone blended as GetMatrix blends one.
#include "channels/kinemixer/pose.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/dx8/spans.h"

namespace kinemixer {

namespace {

#if defined(__x86_64__)
// The blend's AVX2 build or its plain one, chosen once when the plug-in is
// loaded (see d3dx_simd::HasAvx2).
const bool kUseAvx2 = d3dx_simd::HasAvx2();
#endif

// More contributions than this and std::sort stops being an insertion sort,
// whose order of equal records the presorted layers reproduce.
constexpr std::size_t kPresortedLayers = 16;

bool SameSlot(const BoneContribution& a, const BoneContribution& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
}

using d3dx_simd::Float4;
using d3dx_simd::Int4;
using d3dx_simd::Transpose;

// Four rows of four floats, turned into four columns.
void Transpose(const float* r0, const float* r1, const float* r2, const float* r3, Float4 (&out)[4]) {
    std::memcpy(&out[0], r0, sizeof out[0]);
    std::memcpy(&out[1], r1, sizeof out[1]);
    std::memcpy(&out[2], r2, sizeof out[2]);
    std::memcpy(&out[3], r3, sizeof out[3]);
    Transpose(out);
}

// The scale D3DXMatrixDecompose finds in the matrix GetMatrixFromTime builds
// from a sample, for four or eight samples (component c of them in q[c], s[c]):
// the lengths of the matrix's first three rows (the rotation's rows, each
// times its scale; to a few roundings), the x scale negative for a mirror.
// That holds where the rows are plainly apart and of moderate length (a
// rotation of nearly unit length, scales neither near 0 nor huge, all
// finite): the lanes returned true; the others are left to the caller.
//
// `unit`: every lane's scale is exactly 1, which leaves the lengths' range
// checked, the mirror and the product by |s| with nothing to change.
template <class V>
[[gnu::always_inline]] inline auto DecomposedScale(const V (&q)[4], V (&s)[3], bool unit = false) {
    const V x = q[0], y = q[1], z = q[2], w = q[3];
    const V xx = x * x, yy = y * y, zz = z * z;
    const V norm = (xx + yy) + (zz + w * w);
    auto fine = (norm - 1.0f <= 1e-3f) & (1.0f - norm <= 1e-3f);
    if (unit) {
        const V excess = (norm - 1.0f) * 2.0f;
        s[0] = 1.0f + excess * (yy + zz);
        s[1] = 1.0f + excess * (xx + zz);
        s[2] = 1.0f + excess * (xx + yy);
        return fine;
    }
    V magnitude[3];
    for (int c = 0; c < 3; ++c) {
        magnitude[c] = s[c] < 0.0f ? -s[c] : s[c];
        fine &= (magnitude[c] >= 1e-5f) & (magnitude[c] <= 1e5f);
    }
    // Row i of the rotation the interpolate set builds from q has the squared
    // length 1 + 4 (n - 1) c_i, n = |q|^2, c_0 = y^2 + z^2, c_1 = x^2 + z^2,
    // c_2 = x^2 + y^2 (so 1 for a unit q); with n within 1e-3 of 1 the square
    // root is 1 + 2 (n - 1) c_i to 1e-12.
    const V excess = (norm - 1.0f) * 2.0f;
    const V c[3] = {yy + zz, xx + zz, xx + yy};
    const auto mirror = (s[0] < 0.0f) ^ (s[1] < 0.0f) ^ (s[2] < 0.0f);
    for (int i = 0; i < 3; ++i) s[i] = magnitude[i] * (1.0f + excess * c[i]);
    s[0] = mirror ? -s[0] : s[0];
    return fine;
}

// The same for one sample, in place; `exact()` gives the scale where the
// shortcut does not hold.
template <class Exact>
void CorrectScale(dx8::BoneSample& sample, Exact exact) {
    Float4 q[4], s[3];
    for (int c = 0; c < 4; ++c) q[c] = Float4{} + sample.rotation[c];
    for (int c = 0; c < 3; ++c) s[c] = Float4{} + sample.scale[c];
    if (DecomposedScale(q, s)[0]) {
        for (int c = 0; c < 3; ++c) sample.scale[c] = s[c][0];
        return;
    }
    const D3DXVECTOR3 v = exact();
    sample.scale[0] = v.x;
    sample.scale[1] = v.y;
    sample.scale[2] = v.z;
}

// The scale GetMatrix takes from the decomposed matrix of bone b.
D3DXVECTOR3 ExactScale(Zyn_DX8_MatrixInterpolateSet* set, float frame, std::size_t b) {
    const D3DXMATRIX matrix = set->GetMatrixFromTime(frame, static_cast<int>(b));
    D3DXVECTOR3 scale, translation;
    D3DXMatrixDecompose(&scale, nullptr, &translation, &matrix);
    return scale;
}

}  // namespace

void SortContributions(BoneContribution* contributions, std::size_t count) {
    std::sort(contributions, contributions + count, SameSlot);
}

void FramePose::NewFrame() {
    valid_ = false;
    evaluationsLeft_ = 2;
}

const D3DXMATRIX* FramePose::Reevaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library,
                                        std::uint64_t instructionRevision, int i) {
    valid_ = false;
    if (evaluationsLeft_ <= 0) return nullptr;
    --evaluationsLeft_;
    edits_ = velmora::ChannelEditCount();
    anyAdditive_ = false;
    if (!Evaluate(instructions, library)) {
        blendedValid_ = false;
        return nullptr;
    }
    // A frame that plays what the last evaluation blended (paused play, a
    // time scale of 0, an instruction operation that changed nothing) finds
    // its pose in place.
    if (!SameAsBlended(library)) BlendBones(library);
    // Additive instructions, which Evaluate leaves out, on top of the blend.
    if (anyAdditive_ && !additive_.AddOnTop(instructions, library, matrices_)) return nullptr;
    watched_.clear();
    for (const Layer& layer : layers_)
        watched_.push_back({&layer.group->priority, &layer.motion->length, layer.priority, layer.lengthBits});
    if (anyAdditive_)
        for (const AdditivePose::Layer& layer : additive_.Layers())
            watched_.push_back({&layer.group->priority, &layer.motion->length, layer.group->priority, layer.lengthBits});
    valid_ = true;
    library_ = library;
    instructionRevision_ = instructionRevision;
    return Matrix(i);
}

bool FramePose::SameAsBlended(Zyn_Kinebank* library) {
    blendedBy_.clear();
    for (const Layer& layer : layers_)
        blendedBy_.push_back({layer.instruction, layer.set, std::bit_cast<std::uint32_t>(layer.frame),
                              std::bit_cast<std::uint32_t>(layer.weight), layer.priority, layer.count,
                              layer.activeStamp});
    if (blendedValid_ && !anyAdditive_ && blendedEdits_ == edits_ && blendedLibrary_ == library &&
        blendedBy_ == blended_)
        return true;
    blended_.swap(blendedBy_);
    blendedEdits_ = edits_;
    blendedLibrary_ = library;
    // Additive layers change the matrices after the blend.
    blendedValid_ = !anyAdditive_;
    return false;
}

// The lookups of GetMatrix, once per instruction instead of once per bone and
// instruction, in the same order (group, frame applied, dummy set, interpolate
// set), each motion sampled right after its frame was applied.
bool FramePose::Evaluate(const Orn_List<MotionInstruction>& instructions, Zyn_Kinebank* library) {
    // While the instructions play the layers of the last evaluation in the
    // same order (as a rule, frame after frame), each is taken over where it
    // is; from the first that differs on, the rest are looked for among the
    // spare ones.
    std::size_t kept = 0;
    bool inPlace = true;
    auto dropUnplayed = [&] {
        if (inPlace) layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(kept), layers_.end());
        spare_.clear();
    };
    const std::uint64_t edits = velmora::ChannelEditCount();
    for (int position = 0; position < instructions.GetItemCount(); ++position) {
        MotionInstruction* instruction = instructions.GetItem(position);
        if (!instruction) continue;
        if (instruction->IsAdditive()) [[unlikely]] {
            anyAdditive_ = true;
            continue;
        }
        const int groupIndex = instruction->GetMotionDummyGroupIndex();
        kinemixer::Resolved found;
        // While nothing was edited the library answers the lookups of the
        // instruction in this place as it did (as a rule, frame after
        // frame): only its frame is applied again.
        if (Layer* same = inPlace && kept < layers_.size() ? &layers_[kept] : nullptr;
            same && same->instruction == instruction && same->lookupEdits == edits && same->library == library &&
            same->groupIndex == groupIndex) [[likely]] {
            found = *same;
            found.motion->SetCurrentFrame(instruction->GetCurrentFrame());
        } else {
            if (!kinemixer::Resolve(*instruction, kinemixer::FromLibrary{library}, found)) continue;
            // A live channel is read as it answers at each call; other kinds of
            // interpolate set may answer in their own way.
            if (!found.motion->IsKeyframed() || typeid(*found.set) != typeid(Zyn_DX8_MatrixInterpolateSet)) {
                dropUnplayed();  // what is kept for the next evaluation is in layers_
                return false;
            }
        }

        if (inPlace &&
            (kept == layers_.size() || layers_[kept].instruction != instruction || layers_[kept].set != found.set)) {
            for (std::size_t k = kept; k < layers_.size(); ++k) spare_.push_back(std::move(layers_[k]));
            layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(kept), layers_.end());
            inPlace = false;
        }
        if (!inPlace) {
            auto reused = std::find_if(spare_.begin(), spare_.end(), [&](const Layer& l) {
                return l.instruction == instruction && l.set == found.set;
            });
            layers_.emplace_back();
            if (reused != spare_.end()) {
                layers_.back() = std::move(*reused);
                spare_.erase(reused);
            }
        }
        Layer& layer = layers_[kept++];
        layer.instruction = instruction;
        layer.motion = found.motion;
        layer.group = found.group;
        layer.set = found.set;
        layer.priority = found.group->priority;
        layer.lengthBits = std::bit_cast<std::uint32_t>(found.motion->length);
        layer.weight = instruction->WeightOf(found.motion);
        // The count, the mask and the lookups change only with an edit.
        if (layer.lookupEdits != edits || layer.library != library || layer.groupIndex != groupIndex) {
            layer.count = std::max(found.set->GetMatrixCount(), 0);
            layer.lookupEdits = edits;
            layer.library = library;
            layer.groupIndex = groupIndex;
        }
        const auto count = static_cast<std::size_t>(layer.count);
        if (layer.cursors.size() != count) layer.cursors.assign(count, dx8::SampleCursor{});
        if (layer.activeEdits != edits || layer.dummySet != found.dummySet || layer.active.size() != count) {
            layer.active.resize(count);
            for (std::size_t b = 0; b < count; ++b)
                layer.active[b] = found.dummySet->GetMatrixActive(static_cast<int>(b));
            layer.all = std::find(layer.active.begin(), layer.active.end(), 0) == layer.active.end();
            layer.activeStamp = ++activeStamps_;
            layer.dummySet = found.dummySet;
            layer.activeEdits = edits;
        }
        layer.frame = found.motion->GetCurrentFrame();
    }
    dropUnplayed();
    // Sampling reads only the sets and the frames noted above. With more
    // layers than the presorted order serves, every bone blends on its own
    // from samples.
    const bool spans = layers_.size() <= kPresortedLayers;
    for (Layer& layer : layers_) {
        // A compressed set has no span tables: it samples its own keys.
        layer.fromSpans = spans && !dx8::SpanReader::Linear(*layer.set) && !layer.set->IsCompressed();
        if (layer.fromSpans) {
            dx8::SpanReader::Prepare(*layer.set);
            layer.sampleFrame = dx8::spans::SampleFrame(layer.frame);
            layer.sampleTicks = dx8::spans::WholeTicks(layer.sampleFrame);
            continue;
        }
        // Masked bones are neither sampled nor read.
        layer.samples.resize(static_cast<std::size_t>(layer.count));
        layer.set->SampleMatrices(layer.frame, layer.count, layer.cursors.data(), layer.samples.data(),
                                  layer.all ? nullptr : layer.active.data());
    }
    return true;
}

void FramePose::BlendBones(Zyn_Kinebank* library) {
    std::size_t bones = 0;
    for (const Layer& layer : layers_) bones = std::max(bones, static_cast<std::size_t>(layer.count));
    matrices_.resize(bones);
    sortPerBone_ = layers_.size() > kPresortedLayers;
    // Whether matrices_ holds only what the signatures wrote last time:
    // the bone-by-bone blend and additive layers write over it.
    matricesClean_ = !matricesTouched_;
    matricesTouched_ = sortPerBone_ || anyAdditive_;
    order_.resize(layers_.size());
    for (std::size_t k = 0; k < order_.size(); ++k) order_[k] = static_cast<std::uint32_t>(k);
    if (sortPerBone_) {
        for (std::size_t b = 0; b < bones; ++b) BlendBone(library, b);
        return;
    }
    // A stable insertion sort of the few layers: the order std::sort (an
    // insertion sort up to 16 elements) gives every bone's subset of them.
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        return layers_[a].priority != layers_[b].priority ? layers_[a].priority < layers_[b].priority
                                                          : layers_[a].weight < layers_[b].weight;
    };
    for (std::size_t k = 1; k < order_.size(); ++k) {
        const std::uint32_t v = order_[k];
        std::size_t j = k;
        for (; j > 0 && before(v, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = v;
    }
    GroupBySignature(bones);
    // Spans found before the grouping or an edit changed are found again.
    for (Layer& layer : layers_) {
        if (!layer.fromSpans || (layer.spansLayout == layout_ && layer.spansEdits == edits_)) continue;
        layer.spans.assign(blockCount_, SpanBlock{});
        layer.windows.assign(signaturesUsed_, Layer::Window{});
        layer.spansLayout = layout_;
        layer.spansEdits = edits_;
    }
    const std::size_t used = signaturesUsed_;
#if defined(__x86_64__)
    if (kUseAvx2) {
        for (std::size_t s = 0; s < used; ++s) BlendSignatureAvx2(library, signatures_[s]);
        return;
    }
#endif
    for (std::size_t s = 0; s < used; ++s) BlendSignature(library, signatures_[s]);
}

// The signatures follow from the layers' counts and masks alone: they are
// kept while those are as they were (from one frame to the next, as a rule).
void FramePose::GroupBySignature(std::size_t bones) {
    // Each layer's count and the stamp of its mask as read: the same as at
    // the last grouping, the same bytes.
    stampsBy_.clear();
    for (const Layer& layer : layers_) {
        stampsBy_.push_back(static_cast<std::uint64_t>(layer.count));
        stampsBy_.push_back(layer.activeStamp);
    }
    if (stampsBy_ == stamps_) return;
    stamps_.swap(stampsBy_);
    groupedBy_.clear();
    for (const Layer& layer : layers_) {
        const auto count = static_cast<std::uint32_t>(layer.count);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&count);
        groupedBy_.insert(groupedBy_.end(), bytes, bytes + sizeof count);
        groupedBy_.insert(groupedBy_.end(), layer.active.begin(), layer.active.end());
    }
    if (groupedBy_ == grouped_) return;
    grouped_.swap(groupedBy_);
    for (Signature& signature : signatures_) signature.bones.clear();
    std::size_t used = 0;
    for (std::size_t b = 0; b < bones; ++b) {
        std::uint64_t mask = 0;
        for (std::size_t k = 0; k < layers_.size(); ++k)
            if (b < static_cast<std::size_t>(layers_[k].count) && layers_[k].active[b]) mask |= std::uint64_t{1} << k;
        std::size_t s = 0;
        while (s < used && signatures_[s].layers != mask) ++s;
        if (s == used) {
            if (used == signatures_.size()) signatures_.emplace_back();
            signatures_[used++].layers = mask;
        }
        signatures_[s].bones.push_back(static_cast<std::uint32_t>(b));
    }
    signaturesUsed_ = used;
    blockCount_ = 0;
    for (std::size_t s = 0; s < used; ++s) {
        signatures_[s].firstBlock = blockCount_;
        blockCount_ += (signatures_[s].bones.size() + 3) / 4;
    }
    ++layout_;
}

namespace {

D3DXMATRIX ReferenceMatrix(Zyn_Kinebank* library, std::size_t b) {
    ReferenceSet* reference = library->GetReferenceSet();
    return reference ? reference->GetMatrix(static_cast<int>(b)) : D3DXMATRIX();
}

BoneContribution Record(const dx8::BoneSample& sample, float weight, std::int32_t priority) {
    BoneContribution record;
    record.rotation = D3DXQUATERNION(sample.rotation[0], sample.rotation[1], sample.rotation[2], sample.rotation[3]);
    record.translation = D3DXVECTOR3(sample.translation[0], sample.translation[1], sample.translation[2]);
    record.scale = D3DXVECTOR3(sample.scale[0], sample.scale[1], sample.scale[2]);
    record.weight = weight;
    record.priority = priority;
    return record;
}

// Eight floats in one register, for the AVX2 build of the blend (its
// functions are inlined there only: no call passes one).
using Float8 = float __attribute__((vector_size(32)));
template <class V>
constexpr int kWidth = sizeof(V) / sizeof(float);

// Whether every lane of a comparison's result is true (-1): the halves
// folded onto each other down to one lane.
template <class Mask>
[[gnu::always_inline]] inline bool All(const Mask& mask) {
    Int4 folded;
    if constexpr (sizeof mask == sizeof(Int4)) folded = mask;
    else folded = __builtin_shufflevector(mask, mask, 0, 1, 2, 3) & __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
    folded &= __builtin_shufflevector(folded, folded, 2, 3, 0, 1);
    return (folded[0] & folded[1]) == -1;
}

// Half h of eight lanes, or four lanes themselves.
[[gnu::always_inline]] inline Float4 Half(const Float4& v, int) { return v; }
[[gnu::always_inline]] inline Float4 Half(const Float8& v, int h) {
    return h == 0 ? __builtin_shufflevector(v, v, 0, 1, 2, 3) : __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
// Four or eight lanes from one or two registers of four.
template <class V>
[[gnu::always_inline]] inline V Join(const Float4 (&halves)[2]) {
    if constexpr (kWidth<V> == 4) return halves[0];
    else return __builtin_shufflevector(halves[0], halves[1], 0, 1, 2, 3, 4, 5, 6, 7);
}

// Four or eight bones' contributions, component by component.
template <class V>
struct Lanes {
    V t[3], s[3], q[4];
};

// a moved towards b by t, as MoveTowards of the blend does it for one bone:
// the same operations lane by lane, D3DXQuaternionSlerp's common case in
// lanes (the same operations as its own) and its other cases bone by bone.
template <class V>
[[gnu::always_inline]] inline void MoveTowards(Lanes<V>& a, const Lanes<V>& b, float t) {
    for (int c = 0; c < 3; ++c) {
        a.t[c] = a.t[c] + t * (b.t[c] - a.t[c]);
        a.s[c] = a.s[c] + t * (b.s[c] - a.s[c]);
    }
    V cosine = (a.q[0] * b.q[0] + a.q[1] * b.q[1]) + (a.q[2] * b.q[2] + a.q[3] * b.q[3]);
    if (t >= 0.0f && t <= 1.0f && All((cosine >= 1e-6f) | (cosine <= -1e-6f))) [[likely]] {
        const V sign = cosine < 0.0f ? V{} - 1.0f : V{} + 1.0f;
        cosine = cosine < 0.0f ? -cosine : cosine;
        cosine = cosine < 1.0f ? cosine : V{} + 1.0f;
        const V angle2 = d3dx_detail::ArcSquared(cosine);
        const float st = 1.0f - t;
        const V inverseSinc = 1.0f / d3dx_detail::Sinc(angle2);
        const V ka = st * d3dx_detail::Sinc(st * st * angle2) * inverseSinc;
        const V kb = sign * (t * d3dx_detail::Sinc(t * t * angle2) * inverseSinc);
        for (int c = 0; c < 4; ++c) a.q[c] = ka * a.q[c] + kb * b.q[c];
        return;
    }
    for (int lane = 0; lane < kWidth<V>; ++lane) {
        const D3DXQUATERNION qa(a.q[0][lane], a.q[1][lane], a.q[2][lane], a.q[3][lane]);
        const D3DXQUATERNION qb(b.q[0][lane], b.q[1][lane], b.q[2][lane], b.q[3][lane]);
        D3DXQUATERNION out;
        D3DXQuaternionSlerp(&out, &qa, &qb, t);
        a.q[0][lane] = out.x;
        a.q[1][lane] = out.y;
        a.q[2][lane] = out.z;
        a.q[3][lane] = out.w;
    }
}

// The bones' samples at `frame` from their spans (one block per four
// lanes): the operations of the set's own sampling (SampleMatrices), lane by
// lane.
// A scale that stays (`still`, FramePose::kStillScale of every lane) is
// taken as it is: a value plus a zero step is that value.
template <class V>
[[gnu::always_inline]] inline void SampleSpans(const FramePose::SpanBlock* const (&blocks)[2], float frame,
                                               Lanes<V>& out, unsigned still) {
    auto row = [&](int r, int c) __attribute__((always_inline)) {
        const Float4 halves[2] = {blocks[0]->rows[r][c], blocks[1]->rows[r][c]};
        return Join<V>(halves);
    };
    using Row = dx8::MatrixSpan::Row;
    V t[3];
    for (int k = 0; k < 3; k += 2) t[k] = (frame - row(Row::kOrigin, k)) * row(Row::kRate, k) - row(Row::kBias, k);
    const V angle2 = row(Row::kOrigin, 3), inverseSinc = row(Row::kRate, 3);
    const V s = 1.0f - t[0];
    const V ka = s * d3dx_detail::Sinc(s * s * angle2) * inverseSinc;
    const V kb = t[0] * d3dx_detail::Sinc(t[0] * t[0] * angle2) * inverseSinc;
    for (int c = 0; c < 4; ++c) out.q[c] = ka * row(Row::kRotationA, c) + kb * row(Row::kRotationB, c);
    if (still & FramePose::kStillScale) {
        for (int c = 0; c < 3; ++c) out.s[c] = row(Row::kScaleA, c);
    } else {
        t[1] = (frame - row(Row::kOrigin, 1)) * row(Row::kRate, 1) - row(Row::kBias, 1);
        for (int c = 0; c < 3; ++c) out.s[c] = row(Row::kScaleA, c) + t[1] * row(Row::kScaleDelta, c);
    }
    for (int c = 0; c < 3; ++c) out.t[c] = row(Row::kTranslationA, c) + t[2] * row(Row::kTranslationDelta, c);
}

}  // namespace

// The spans of the block's bones found again where they no longer cover the
// layer's frame (the lanes past a signature's last bone repeat it): only the
// lanes that left their spans, or all four at once when all did.
void FramePose::FindSpans(Layer& layer, const std::uint32_t (&bones)[4], SpanBlock& block) {
    const std::int64_t ticks = layer.sampleTicks;
    int stale[4], count = 0;
    for (int lane = 0; lane < 4; ++lane)
        if (ticks < block.from[lane] || ticks >= block.to[lane]) stale[count++] = lane;
    dx8::MatrixSpan spans[4];
    if (count == 4) {
        for (int lane = 0; lane < 4; ++lane) {
            dx8::SpanReader::Find(*layer.set, bones[lane], ticks, layer.cursors[bones[lane]], spans[lane]);
            block.from[lane] = spans[lane].from;
            block.to[lane] = spans[lane].to;
        }
        for (int r = 0; r < dx8::MatrixSpan::kRows; ++r) {
            Float4(&row)[4] = block.rows[r];
            for (int lane = 0; lane < 4; ++lane) row[lane] = spans[lane].rows[r];
            Transpose(row);
        }
    } else {
        for (int k = 0; k < count; ++k) {
            const int lane = stale[k];
            dx8::MatrixSpan& span = spans[k];
            dx8::SpanReader::Find(*layer.set, bones[lane], ticks, layer.cursors[bones[lane]], span);
            block.from[lane] = span.from;
            block.to[lane] = span.to;
            for (int r = 0; r < dx8::MatrixSpan::kRows; ++r)
                for (int c = 0; c < 4; ++c) block.rows[r][c][lane] = span.rows[r][c];
        }
    }
    block.blockFrom = *std::max_element(std::begin(block.from), std::end(block.from));
    block.blockTo = *std::min_element(std::begin(block.to), std::end(block.to));
    // The steps the four spans let sampling skip (a scale that stays, a
    // unit scale), compared as bits.
    using Row = dx8::MatrixSpan::Row;
    Int4 scale = Int4{} - 1, unit = scale;
    for (int c = 0; c < 3; ++c) {
        const Float4 a = block.rows[Row::kScaleA][c];
        scale &= (block.rows[Row::kScaleDelta][c] == 0.0f) & (std::bit_cast<Int4>(a) != INT32_MIN);
        unit &= a == 1.0f;
    }
    auto all = [](Int4 m) {
        m &= __builtin_shufflevector(m, m, 2, 3, 0, 1);
        return (m[0] & m[1]) == -1;
    };
    block.still = all(scale) ? kStillScale | (all(unit) ? kUnitScale : 0u) : 0u;
}

void FramePose::RefreshSpans(Layer& layer, const Signature& signature, std::size_t s) {
    const std::int64_t ticks = layer.sampleTicks;
    const std::size_t count = signature.bones.size();
    Layer::Window window{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    for (std::size_t k = 0; k * 4 < count; ++k) {
        SpanBlock& block = layer.spans[signature.firstBlock + k];
        if (ticks < block.blockFrom || ticks >= block.blockTo) {
            std::uint32_t bones[4];
            for (std::size_t lane = 0; lane < 4; ++lane) bones[lane] = signature.bones[std::min(k * 4 + lane, count - 1)];
            FindSpans(layer, bones, block);
        }
        window.from = std::max(window.from, block.blockFrom);
        window.to = std::min(window.to, block.blockTo);
    }
    layer.windows[s] = window;
}

const D3DXMATRIX& FramePose::Reference(Zyn_Kinebank* library, std::size_t b) {
    if (referenceEdits_ != edits_ || referenceLibrary_ != library) {
        ++referenceStamp_;
        referenceKnown_.clear();
        referenceEdits_ = edits_;
        referenceLibrary_ = library;
    }
    if (b >= referenceKnown_.size()) {
        referenceKnown_.resize(b + 1, 0);
        references_.resize(b + 1);
    }
    if (!referenceKnown_[b]) {
        references_[b] = ReferenceMatrix(library, b);
        referenceKnown_[b] = 1;
    }
    return references_[b];
}

// Bone b on its own, with its contributions in the order GetMatrix sorts them.
void FramePose::BlendBone(Zyn_Kinebank* library, std::size_t b) {
    float weightSum = 0.0f;  // in instruction order, as GetMatrix adds
    records_.clear();
    for (const Layer& layer : layers_) {
        if (b >= static_cast<std::size_t>(layer.count) || !layer.active[b]) continue;
        weightSum += layer.weight;
        dx8::BoneSample sample = layer.samples[b];
        CorrectScale(sample, [&] { return ExactScale(layer.set, layer.frame, b); });
        records_.push_back(Record(sample, layer.weight, layer.priority));
    }
    D3DXMATRIX result;
    const bool blend = !records_.empty() && weightSum != 0.0f;
    if (blend) {
        SortContributions(records_.data(), records_.size());
        result = BlendSorted(records_.data(), records_.size());
    }
    matrices_[b] = blend && IsFinite(result) ? result : Reference(library, b);
}

// The bones of one signature: their contributions come from the same layers
// in the same sorted order, so every merge and layering step has the same
// factor for all of them (the factors depend on the weights alone). Four or
// eight bones at a time (V: their lanes), by the same operations lane by
// lane, so both builds give the same values.
template <class V>
[[gnu::always_inline]] inline void FramePose::BlendSignatureSteps(Zyn_Kinebank* library, const Signature& signature) {
    constexpr int kLanes = kWidth<V>, kHalves = kLanes / 4;
    float weightSum = 0.0f;
    for (std::size_t k = 0; k < layers_.size(); ++k)
        if (signature.layers >> k & 1) weightSum += layers_[k].weight;
    std::uint32_t sorted[kPresortedLayers];
    std::size_t n = 0;
    for (std::uint32_t k : order_)
        if (signature.layers >> k & 1) sorted[n++] = k;
    if (n == 0 || weightSum == 0.0f) {
        // The reference pose, which the last evaluation left in place when
        // it put it there for the same bones and nothing has written over it.
        if (matricesClean_ && signature.referenceLayout == layout_ && signature.referenceStamp == referenceStamp_ &&
            referenceEdits_ == edits_ && referenceLibrary_ == library)
            return;
        for (std::uint32_t b : signature.bones) matrices_[b] = Reference(library, b);
        signature.referenceLayout = layout_;
        signature.referenceStamp = referenceStamp_;
        return;
    }
    // Each layer's spans made to cover its frame first: while the frame
    // stays inside the signature's window (as a rule, several frames in a
    // row), that is one comparison per layer.
    const auto index = static_cast<std::size_t>(&signature - signatures_.data());
    for (std::size_t j = 0; j < n; ++j) {
        Layer& layer = layers_[sorted[j]];
        if (!layer.fromSpans) continue;
        const Layer::Window& window = layer.windows[index];
        if (layer.sampleTicks < window.from || layer.sampleTicks >= window.to) [[unlikely]]
            RefreshSpans(layer, signature, index);
    }
    const std::size_t count = signature.bones.size();
    const std::size_t lastBlock = (count - 1) / 4;
    for (std::size_t first = 0; first < count; first += kLanes) {
        // Past the last block the last block again, past the last bone the
        // last bone again: lanes that are computed and not written.
        std::size_t block[2];
        std::uint32_t bones[2][4];
        for (int h = 0; h < 2; ++h) {
            block[h] = std::min(first / 4 + static_cast<std::size_t>(h % kHalves), lastBlock);
            for (std::size_t lane = 0; lane < 4; ++lane)
                bones[h][lane] = signature.bones[std::min(block[h] * 4 + lane, count - 1)];
        }
        auto load = [&](std::uint32_t k, Lanes<V> & out) __attribute__((always_inline)) {
            Layer& layer = layers_[k];
            bool unit = false;
            if (layer.fromSpans) [[likely]] {
                const SpanBlock* const blocks[2] = {&layer.spans[signature.firstBlock + block[0]],
                                                    &layer.spans[signature.firstBlock + block[1]]};
                const unsigned still = blocks[0]->still & blocks[1]->still;
                unit = still & kUnitScale;
                SampleSpans(blocks, layer.sampleFrame, out, still);
            } else {
                const dx8::BoneSample* samples = layer.samples.data();
                Float4 t[2][4], s[2][4], q[2][4];
                for (int h = 0; h < kHalves; ++h) {
                    const dx8::BoneSample &a = samples[bones[h][0]], &b = samples[bones[h][1]],
                                          &c = samples[bones[h][2]], &d = samples[bones[h][3]];
                    Transpose(a.translation, b.translation, c.translation, d.translation, t[h]);
                    Transpose(a.scale, b.scale, c.scale, d.scale, s[h]);
                    Transpose(a.rotation, b.rotation, c.rotation, d.rotation, q[h]);
                }
                for (int c = 0; c < 3; ++c) {
                    out.t[c] = Join<V>({t[0][c], t[kHalves - 1][c]});
                    out.s[c] = Join<V>({s[0][c], s[kHalves - 1][c]});
                }
                for (int c = 0; c < 4; ++c) out.q[c] = Join<V>({q[0][c], q[kHalves - 1][c]});
            }
            const auto fine = DecomposedScale(out.q, out.s, unit);
            if (!All(fine)) [[unlikely]]
                for (int lane = 0; lane < kLanes; ++lane) {
                    if (fine[lane]) continue;
                    const D3DXVECTOR3 v = ExactScale(layers_[k].set, layers_[k].frame, bones[lane / 4][lane % 4]);
                    out.s[0][lane] = v.x;
                    out.s[1][lane] = v.y;
                    out.s[2][lane] = v.z;
                }
        };
        // The steps of BlendSorted; the first level to be layered becomes
        // the result.
        Lanes<V> buffers[3];
        Lanes<V>*result = nullptr, *level = &buffers[0], *next = &buffers[1], *spare = &buffers[2];
        load(sorted[0], *level);
        float levelWeight = layers_[sorted[0]].weight;
        std::int32_t levelPriority = layers_[sorted[0]].priority;
        for (std::size_t j = 1; j <= n; ++j) {
            const bool end = j == n;
            if (!end && layers_[sorted[j]].priority == levelPriority) {
                const float weight = layers_[sorted[j]].weight;
                float t = 0.0f;
                if (weight != 0.0f) {
                    t = weight / (levelWeight + weight);
                    if (!std::isfinite(t)) t = 0.5f;
                }
                load(sorted[j], *next);
                MoveTowards(*level, *next, t);
                levelWeight = (levelWeight + weight) * 0.5f;
                continue;
            }
            if (result) {
                MoveTowards(*result, *level, levelWeight);
            } else {
                result = level;
                level = spare;
            }
            if (!end) {
                load(sorted[j], *level);
                levelWeight = layers_[sorted[j]].weight;
                levelPriority = layers_[sorted[j]].priority;
            }
        }
        // D3DXMatrixTransformation of each bone, the same operations lane by
        // lane; every element checked for a finite value.
        V r[3][3];
        d3dx_simd::QuaternionRows(result->q[0], result->q[1], result->q[2], result->q[3], r);
        // The first three columns; the fourth is (0, 0, 0, 1), set as the
        // rows are turned into the lanes' matrices (no array to clear).
        V rows[4][3];
        for (int i = 0; i < 3; ++i)
            for (int c = 0; c < 3; ++c) rows[i][c] = r[i][c] * result->s[i];
        for (int c = 0; c < 3; ++c) rows[3][c] = result->t[c];
        V probe{};
        for (auto& row : rows)
            for (int c = 0; c < 3; ++c) probe += row[c] * 0.0f;
        for (int h = 0; h < kHalves; ++h) {
            Float4 matrix[4][4];  // matrix[i][lane]: row i of the lane's matrix
            for (int i = 0; i < 4; ++i) {
                for (int c = 0; c < 3; ++c) matrix[i][c] = Half(rows[i][c], h);
                matrix[i][3] = Float4{} + (i == 3 ? 1.0f : 0.0f);
                Transpose(matrix[i]);
            }
            const Float4 finite = Half(probe, h);
            for (std::size_t lane = 0; lane < 4 && first + 4 * h + lane < count; ++lane) {
                D3DXMATRIX& out = matrices_[bones[h][lane]];
                if (finite[lane] != 0.0f) {
                    out = Reference(library, bones[h][lane]);
                    continue;
                }
                for (int i = 0; i < 4; ++i) std::memcpy(out.m[i], &matrix[i][lane], sizeof out.m[i]);
            }
        }
    }
}

void FramePose::BlendSignature(Zyn_Kinebank* library, const Signature& signature) {
    BlendSignatureSteps<Float4>(library, signature);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void FramePose::BlendSignatureAvx2(Zyn_Kinebank* library, const Signature& signature) {
    BlendSignatureSteps<Float8>(library, signature);
}
#endif

}  // namespace kinemixer

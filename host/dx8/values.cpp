// The weight envelope, the value channel and the tick-count channel.
#include <algorithm>
#include <cmath>

#include "host/dx8/dx8.h"
#include "host/dx8/payload.h"

namespace tag = dx8::tag;

// ================================================================ weight envelope
//
// The record is described in dx8.h.

namespace {
constexpr std::uint32_t kEnvelopeVersion = 1;
constexpr std::size_t kSavedKeySize = 3 * sizeof(float);
}  // namespace

Zyn_DX8_WeightEnvelope::Zyn_DX8_WeightEnvelope() { dx8::detail::SetOwnType(*this, dx8::kWeightEnvelopeType); }
Zyn_DX8_WeightEnvelope::~Zyn_DX8_WeightEnvelope() = default;

void Zyn_DX8_WeightEnvelope::ClearKeys() {
    velmora::NoteChannelEdit();
    keys_.clear();
}

// Keys are kept in frame order. A new key has the value 1.0 and parameter 0.
// At a frame that already has a key no key is added: that key's index is
// returned and its value and parameter stay. Adding a key moves the indices
// of the keys after it up by one. A frame that is not finite adds nothing and
// gives -1.
int Zyn_DX8_WeightEnvelope::AddKey(float frame) {
    velmora::NoteChannelEdit();
    if (!std::isfinite(frame)) return -1;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), frame, [](const Key& k, float f) { return k.frame < f; });
    if (it == keys_.end() || it->frame != frame) it = keys_.insert(it, Key{frame, 1.0f, 0.0f});
    return static_cast<int>(it - keys_.begin());
}

// An index that names no key is ignored.
void Zyn_DX8_WeightEnvelope::SetKeyValue(int key, float value) {
    velmora::NoteChannelEdit();
    if (key >= 0 && key < GetKeyCount()) keys_[static_cast<std::size_t>(key)].value = value;
}

// Each key has one parameter (number 0), a shape setting kept and saved with
// the key; the envelope interpolates linearly whatever it holds. Other
// parameter numbers and indices that name no key are ignored.
void Zyn_DX8_WeightEnvelope::SetKeyParameter(int key, int parameter, float value) {
    velmora::NoteChannelEdit();
    if (parameter == 0 && key >= 0 && key < GetKeyCount()) keys_[static_cast<std::size_t>(key)].parameter = value;
}

// 1.0 without keys; the first or last key's value before the first or after
// the last key (and for a NaN frame, the first); linear in between.
float Zyn_DX8_WeightEnvelope::GetValue(float frame) {
    if (keys_.empty()) return 1.0f;
    if (std::isnan(frame) || frame <= keys_.front().frame) return keys_.front().value;
    if (frame >= keys_.back().frame) return keys_.back().value;
    // Two keys (a motion's usual envelope): the frame lies between them.
    auto next = keys_.size() == 2 ? keys_.begin() + 1
                                  : std::upper_bound(keys_.begin(), keys_.end(), frame,
                                                     [](float f, const Key& k) { return f < k.frame; });
    const Key& a = *(next - 1);
    const Key& b = *next;
    const double t = (static_cast<double>(frame) - a.frame) / (static_cast<double>(b.frame) - a.frame);
    return static_cast<float>(a.value + t * (static_cast<double>(b.value) - a.value));
}

int Zyn_DX8_WeightEnvelope::GetKeyCount() { return static_cast<int>(keys_.size()); }

// The frame of a key; 0 for an index that names no key.
float Zyn_DX8_WeightEnvelope::GetKeyFrame(int key) {
    return key >= 0 && key < GetKeyCount() ? keys_[static_cast<std::size_t>(key)].frame : 0.0f;
}

bool Zyn_DX8_WeightEnvelope::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    velmora::BlockWriter block;
    block.PutCount(keys_.size());
    for (const Key& key : keys_) {
        block.Put(key.frame);
        block.Put(key.value);
        block.Put(key.parameter);
    }
    return dx8::detail::WriteVersion(saver, tag::kEnvelopeVersion, kEnvelopeVersion) &&
           block.Write(saver, tag::kEnvelopeKeys) && saver.Ok();
}

// A record that cannot be read (keys out of order or at frames that are not
// finite included) leaves the envelope as it was and returns false.
bool Zyn_DX8_WeightEnvelope::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    dx8::detail::RecordLoad load(*this, loader, "Weight envelope");
    if (!load.Open(group, tag::kEnvelopeVersion, kEnvelopeVersion)) return false;
    if (loader.GetInfoIfTag(tag::kEnvelopeKeys)) {
        std::vector<std::uint8_t> block;
        if (!velmora::ReadBlock(loader, block)) return load.Fail("key chunk WEKY is not a data block");
        velmora::BlockReader in(block.data(), block.size());
        std::uint32_t count = 0;
        if (!in.GetCount(count, kSavedKeySize)) return load.Fail("key count exceeds the key chunk");
        std::vector<Key> keys(count);
        for (Key& key : keys)
            if (!in.Get(key.frame) || !in.Get(key.value) || !in.Get(key.parameter)) return load.Fail("truncated key");
        if (!in.Done()) return load.Fail("bytes left over in the key chunk");
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!std::isfinite(keys[i].frame) || (i > 0 && !(keys[i - 1].frame < keys[i].frame)))
                return load.Fail("key " + std::to_string(i) + " is not at a finite frame after the previous key");
        keys_ = std::move(keys);
    }
    return load.Finish();
}

// ================================================================ value channel
//
// The record is described in dx8.h.

namespace {
constexpr std::uint32_t kValueVersion = 1;
}

Zyn_DX8_ValueChannel::Zyn_DX8_ValueChannel() { dx8::detail::SetOwnType(*this, dx8::kValueChannelType); }

float Zyn_DX8_ValueChannel::GetValue() { return value_; }
void Zyn_DX8_ValueChannel::SetValue(float value) { value_ = value; }

bool Zyn_DX8_ValueChannel::SaveChannel(OrnFileSaver& saver) {
    return Orn_Channel::SaveChannel(saver) && dx8::detail::WriteVersion(saver, tag::kValueVersion, kValueVersion) &&
           saver.SaveValue(tag::kValue, value_) && saver.Ok();
}

bool Zyn_DX8_ValueChannel::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    dx8::detail::RecordLoad load(*this, loader, "Value channel");
    if (!load.Open(group, tag::kValueVersion, kValueVersion)) return false;
    if (!velmora::ReadValueChunk(loader, tag::kValue, value_)) return load.Fail("malformed value chunk VCVL");
    return load.Finish();
}

// ================================================================ tick count

Zyn_DX8_TickCountChannel::Zyn_DX8_TickCountChannel() { dx8::detail::SetOwnType(*this, dx8::kTickCountChannelType); }

// Set by the engine's BeginFrame; 0 for a channel without engine.
std::uint32_t Zyn_DX8_TickCountChannel::GetFrameTicks() {
    return engineInterface ? engineInterface->GetFrameTicks() : 0;
}

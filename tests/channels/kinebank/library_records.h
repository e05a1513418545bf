// Library records built chunk by chunk, for filling a library the way a saved
// scene does: a reference set, file, link and subset motions, empty entries.
#pragma once

#include <string>
#include <vector>

#include "host/dx8/dx8.h"
#include "tests/channels/kinebank/kinebank_test_util.h"

namespace kinebank_test {

// An interpolate set of named matrices; each gets rotation keys at tick 0 and
// `highestTick` (none when 0) and a translation of (i, 0, 0) as its rest matrix.
inline void FillSet(Zyn_DX8_MatrixInterpolateSet& set, const std::vector<std::string>& names,
                    std::uint32_t highestTick = 0) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        D3DXMATRIX rest;
        rest._41 = static_cast<float>(i);
        int index = set.CreateMotionFrame(names[i].c_str(), -1, rest);
        if (highestTick) {
            dx8::MatrixTrack track = *set.GetTrack(index);
            track.rotationKeys = {{0, D3DXQUATERNION()}, {highestTick, D3DXQUATERNION()}};
            set.SetMatrixFrames(index, track);
        }
    }
}

inline std::vector<std::string> BoneNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("Bone" + std::to_string(i));
    return names;
}

class LibraryRecord {
public:
    LibraryRecord() {
        saver.OpenMemory();
        Orn_Channel().SaveChannel(saver);  // the library's base channel record
    }

    // "ASSR": a reference set whose interpolate set has these matrices.
    LibraryRecord& Reference(const std::vector<std::string>& names) {
        saver.SaveTag(tag::kReferenceSet);
        Orn_Channel().SaveChannel(saver);
        saver.SaveTag(tag::kReferenceInterpolateSet);
        Zyn_DX8_MatrixInterpolateSet set;
        FillSet(set, names);
        set.SaveChannel(saver);
        return *this;
    }

    // "ASWC" with `count` (the number of entries that follow unless given).
    LibraryRecord& MotionCount(std::int32_t count) {
        saver.SaveValue(tag::kMotionCount, count);
        return *this;
    }
    // A file motion of these matrices, `highestTick` long, named `name`.
    LibraryRecord& FileMotion(const std::string& name, const std::vector<std::string>& names,
                              std::uint32_t highestTick = 4800) {
        saver.SaveTag(tag::kMotion);
        saver.SaveTag(tag::kFileMotion);
        saver.SaveTag(tag::kFileMotionSet);
        Zyn_DX8_MatrixInterpolateSet set;
        FillSet(set, names, highestTick);
        set.SaveChannel(saver);
        saver.SaveChunk(tag::kMotionName, name.c_str(), static_cast<std::uint32_t>(name.size() + 1));
        return *this;
    }
    LibraryRecord& LinkMotion(std::int32_t position) {
        saver.SaveTag(tag::kMotion);
        saver.SaveTag(tag::kLinkMotion);
        saver.SaveValue(tag::kLinkMotionPosition, position);
        return *this;
    }
    LibraryRecord& EmptyMotion() {
        saver.SaveTag(tag::kNoMotion);
        return *this;
    }
    LibraryRecord& Tag(const char* tag) {
        saver.SaveTag(tag);
        return *this;
    }
    LibraryRecord& Value(const char* tag, std::int32_t value) {
        saver.SaveValue(tag, value);
        return *this;
    }

    bool LoadInto(Orn_Channel* library, Orn_ChannelGroup* group = nullptr) const {
        return LoadFrom(*library, saver, group);
    }

    OrnFileSaver saver;
};

}  // namespace kinebank_test

// Listing (bank_ops.h): what a library or a combiner holds.
#include <algorithm>
#include <array>
#include <optional>

#include "channels/kinebank/records.h"
#include "channels/kinebank/ximport.h"
#include "host/dx8/dx8.h"
#include "host/scene/unknown_channel.h"
#include "host/stream/record.h"
#include "host/stream/stream.h"
#include "host/ximport/import_channel.h"
#include "tools/velmora/bank_detail.h"
#include "tools/velmora/bank_ops.h"

namespace velmora::bank {

using namespace detail;

namespace {

namespace tag = kinebank::tag;

// 100 ns intervals since 1601 of the file's modification time, as the library reads it.
std::optional<std::uint64_t> FileTime(const std::string& path) {
    // An empty path gives nullopt without a call, and so does a file whose time cannot be read;
    // DescribeMotion reports the latter as missing.
    std::uint32_t low = 0, high = 0;
    if (path.empty() || !kinebank::ReadFileTime(path.c_str(), low, high)) return std::nullopt;
    // Widening to 64 bits before the shift keeps the high word: high 1 and low 2 give 4294967298.
    return (std::uint64_t(high) << 32) | low;
}

}  // namespace

namespace detail {

// Learns a motion's kind and stored details by having the set save itself into memory and reading
// that record back tag by tag. A record that opens with none of the three kind tags leaves the
// result at its defaults.
MotionRecord ReadRecord(MotionSet* motion) {
    MotionRecord out;
    OrnFileSaver saver;
    saver.OpenMemory();
    motion->SaveChannel(saver);
    OrnFileLoader in;
    in.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    // The chain relies on a failed tag test leaving the reader in place, so that the next test
    // sees the same record.
    if (in.GetInfoIfTag(tag::kFileMotion)) {
        out.kind = MotionKind::File;
        // The nested interpolate set's record comes first; the path size follows it.
        if (in.GetInfoIfTag(tag::kFileMotionSet))
            kinebank::SkipNestedRecord(in, nullptr,
                                       [](const char next[4]) { return tag::Is(next, tag::kFileMotionPathSize); });
        std::uint32_t pathSize = 0;
        if (in.GetInfoIfTag(tag::kFileMotionPathSize)) velmora::ReadBlockValue(in, pathSize);
        std::vector<std::uint8_t> block;
        if (in.GetInfoIfTag(tag::kFileMotionPath) && velmora::ReadBlock(in, block)) {
            // The path ends at the first zero byte, so a block holding a.x, a zero and further
            // bytes gives a.x; a block without a zero byte is taken whole.
            out.file.assign(block.begin(), std::find(block.begin(), block.end(), std::uint8_t{0}));
            // A retargeted motion's settings and a compressed one's tolerance
            // follow the path (ximport.h).
            ximport::RetargetTarget onto;
            kinebank::MotionCompression kept;
            const kinebank::PathTails tails =
                kinebank::LoadPathTails(block.data(), block.size(), pathSize, &onto, &kept);
            // A tail is kept only when LoadPathTails reports it; otherwise the field stays at its
            // default, so a listing can tell that the motion has none.
            if (tails.retargeted) out.retarget = onto.boneMap;
            if (tails.compressed) out.compression = std::move(kept);
        }
        // The stored time is two 32-bit words, low word first: {2, 1} becomes 4294967298. That is
        // the form FileTime returns, so DescribeMotion can compare the two directly.
        std::array<std::uint32_t, 2> time{};
        if (in.GetInfoIfTag(tag::kFileMotionTime) && velmora::ReadBlockValue(in, time))
            out.fileTime = (std::uint64_t(time[1]) << 32) | time[0];
    } else if (in.GetInfoIfTag(tag::kLinkMotion)) {
        out.kind = MotionKind::Link;
        // A link record without a position block yields -1.
        std::int32_t position = -1;
        if (in.GetInfoIfTag(tag::kLinkMotionPosition)) velmora::ReadBlockValue(in, position);
        out.linkPosition = position;
    } else if (in.GetInfoIfTag(tag::kSubsetMotion)) {
        out.kind = MotionKind::Subset;
    }
    return out;
}

std::string MotionLabel(Zyn_Kinebank& library, int index) {
    MotionSet* motion = library.GetMotion(index);
    const char* name = motion ? motion->GetName() : nullptr;
    return "motion " + std::to_string(index) + (name ? " " + Quote(ShownName(name)) : std::string());
}

// Turns an index into a motion or throws BankError, so callers use the result without a null test.
// A null inside the range is an empty entry and one outside it a wrong number; the message tells
// them apart.
MotionSet* RequireMotion(Zyn_Kinebank& library, int index) {
    MotionSet* motion = library.GetMotion(index);
    if (!motion) {
        const int count = library.GetMotionCount();
        throw BankError(index >= 0 && index < count
                            ? "motion " + std::to_string(index) + " is an empty entry"
                            : "there is no motion " + std::to_string(index) + " (the library has " +
                                  std::to_string(count) + " motion entr" + (count == 1 ? "y)" : "ies)"));
    }
    return motion;
}

}  // namespace detail

// ---------------------------------------------------------------- listing

const char* KindName(MotionKind kind) {
    // Without a default case, a compiler that warns about unhandled enumerators can point here
    // when a kind is added.
    switch (kind) {
        case MotionKind::File: return "file";
        case MotionKind::Link: return "link";
        case MotionKind::Subset: return "subset";
        case MotionKind::Unknown: break;
    }
    return "unknown";
}

const char* FileStateName(FileState state) {
    switch (state) {
        case FileState::Current: return "current";
        case FileState::Newer: return "newer";
        case FileState::Older: return "older";
        case FileState::Missing: return "missing";
        case FileState::None: break;
    }
    return "none";
}

// Combines what the motion tells through its own methods with what only its saved record tells. An
// empty or absent entry throws by way of RequireMotion.
MotionInfo DescribeMotion(Zyn_Kinebank& library, int index) {
    MotionInfo info;
    info.index = index;
    MotionSet* motion = RequireMotion(library, index);
    const MotionRecord record = ReadRecord(motion);
    info.kind = record.kind;
    if (const char* name = motion->GetName()) info.name = name;
    if (motion->HasLength()) info.frames = motion->length;
    // A position of -1 means the loop is not set, so it is left out rather than listed as a frame.
    if (motion->loopStartPosition != -1.0f) info.loopStart = motion->loopStartPosition;
    if (motion->loopEndPosition != -1.0f) info.loopEnd = motion->loopEndPosition;
    switch (record.kind) {
        case MotionKind::File: {
            info.file = record.file;
            info.fileTime = record.fileTime;
            info.retarget = record.retarget;
            info.compression = record.compression;
            // Without a path there is no file to compare with, so the file state keeps its
            // default.
            if (info.file.empty()) break;
            const auto now = FileTime(info.file);
            // The time on disk is compared with the one in the record: with 100 stored, 120 on
            // disk is Newer and 90 is Older. A time that cannot be read counts as Missing.
            info.fileState = !now                      ? FileState::Missing
                             : *now > record.fileTime  ? FileState::Newer
                             : *now == record.fileTime ? FileState::Current
                                                       : FileState::Older;
            break;
        }
        case MotionKind::Subset: {
            auto* subset = static_cast<SubsetMotionSet*>(motion);
            info.source = subset->GetSourceMotionIndex();
            info.startFrame = subset->GetStartFrame();
            // The end is start plus count: start 10 with 5 frames gives 15.
            info.endFrame = info.startFrame + subset->GetFrameCount();
            break;
        }
        case MotionKind::Link:
            info.linkPosition = record.linkPosition;
            // The record holds a position on link 0, not a channel; when no channel is found
            // there, the name stays unset.
            if (Orn_Channel* linked = library.GetChildFromLinkPosition(0, record.linkPosition))
                info.linkedChannel = linked->GetChannelName();
            break;
        case MotionKind::Unknown: break;
    }
    return info;
}

// Gives one entry per matrix of the reference set, in matrix order, so a bone's index is also its
// matrix number. A library without a reference set gives an empty list, not an error.
std::vector<Bone> Bones(Zyn_Kinebank& library) {
    std::vector<Bone> out;
    Zyn_DX8_MatrixInterpolateSet* set = library.GetReferenceSetInterpolateSet();
    if (!set) return out;
    for (int i = 0; i < set->GetMatrixCount(); ++i) {
        const char* name = set->GetMatrixName(i);
        const dx8::MatrixTrack* track = set->GetTrack(i);
        out.push_back({i, name ? name : "", track ? track->parent : -1});
    }
    return out;
}

// Keeps each list in step with the library's numbering: an empty motion, mask or group still takes
// a place, so entry i here is entry i there.
Listing List(Zyn_Kinebank& library) {
    Listing out;
    out.library = library.GetChannelName();
    out.hasReference = library.GetReferenceSetInterpolateSet() != nullptr;
    out.bones = Bones(library);
    // DescribeMotion throws for an empty entry, so the entry is tested first and listed as
    // nullopt.
    for (int i = 0; i < library.GetMotionCount(); ++i)
        out.motions.push_back(library.GetMotion(i) ? std::optional(DescribeMotion(library, i)) : std::nullopt);
    for (int i = 0; i < library.GetDummySetCount(); ++i) {
        DummySet* mask = library.GetDummySet(i);
        if (!mask) {
            out.masks.emplace_back();
            continue;
        }
        MaskInfo info{i, mask->GetName() ? mask->GetName() : "", {}, mask->GetMatrixCount()};
        // Flags on, off, on give {0, 2} beside a matrix count of 3.
        for (int b = 0; b < mask->GetMatrixCount(); ++b)
            if (mask->GetMatrixActive(b)) info.on.push_back(b);
        out.masks.push_back(std::move(info));
    }
    for (int i = 0; i < library.GetMotionDummyGroupCount(); ++i) {
        MotionDummyGroup* group = library.GetMotionDummyGroup(i);
        if (!group) {
            out.groups.emplace_back();
            continue;
        }
        out.groups.push_back(
            GroupInfo{i, group->GetMotionIndex(), group->GetDummySetIndex(), group->GetLooping(), group->priority});
    }
    return out;
}

// ---------------------------------------------------------------- combiners

CombinerListing ListCombiner(Zyn_Kinebank& combiner) {
    // Numbers the groups of the linked libraries in one sequence. Children with 3 groups, nothing
    // live and 2 groups start at 0, 3 and 3, and the rows run from 0 to 4.
    CombinerListing out;
    out.name = combiner.GetChannelName();
    int first = 0;
    for (int position = 0; position < combiner.GetChildCount(); ++position) {
        Orn_Channel* child = combiner.GetChild(position);
        CombinedLibrary entry;
        entry.position = position;
        entry.name = child ? child->GetChannelName() : "";
        entry.first = first;
        // The combiner skips what is not a live library, as an empty position.
        entry.empty = !IsAnyLibrary(child) || dynamic_cast<UnknownChannel*>(child);
        if (!entry.empty) {
            auto* library = static_cast<Zyn_Kinebank*>(child);
            entry.combiner = IsKinefuse(child);
            entry.groups = library->GetMotionDummyGroupCount();
            for (int k = 0; k < entry.groups; ++k) {
                MotionDummyGroup* group = library->GetMotionDummyGroup(k);
                CombinedGroup row;
                row.index = first + k;
                row.position = position;
                row.library = entry.name;
                row.group = k;
                // An empty group still gets a row and a number, which keeps later rows in step
                // with the library's own indices.
                row.empty = group == nullptr;
                if (group) {
                    row.motion = group->GetMotionIndex();
                    const char* motion = group->GetMotionName();
                    row.motionName = motion ? motion : "";
                    row.mask = group->GetDummySetIndex();
                    const char* mask = group->GetDummySetName();
                    row.maskName = mask ? mask : "";
                    row.loop = group->GetLooping();
                    row.priority = group->priority;
                }
                out.groups.push_back(std::move(row));
            }
            first += entry.groups;
        }
        out.libraries.push_back(std::move(entry));
    }
    return out;
}

}  // namespace velmora::bank

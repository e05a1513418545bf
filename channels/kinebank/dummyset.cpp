// Dummy sets: a named mask with one on/off byte per reference-set matrix.
#include <algorithm>
#include <memory>
#include <string>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/records.h"
#include "host/stream/record.h"

namespace tag = kinebank::tag;

namespace {
constexpr std::uint8_t kOn = 1;
constexpr std::uint8_t kOff = 0;
}  // namespace

DummySet::DummySet() : matrixCount(0), name(nullptr), activeFlags(nullptr), flagCount(0) {}

DummySet::DummySet(int count, const char* setName)
    : matrixCount(count > 0 ? count : 0),
      name(velmora::CopyText(setName).release()),
      activeFlags(nullptr),
      flagCount(0) {
    if (matrixCount > 0) {
        activeFlags = new std::uint8_t[static_cast<std::size_t>(matrixCount)];
        std::fill_n(activeFlags, matrixCount, kOn);
        flagCount = matrixCount;
    }
}

DummySet::~DummySet() {
    delete[] activeFlags;
    delete[] name;
}

int DummySet::GetMatrixCount() { return matrixCount; }

std::uint8_t DummySet::Flag(int matrixIndex) const {
    return matrixIndex >= 0 && matrixIndex < flagCount && matrixIndex < matrixCount ? activeFlags[matrixIndex] : kOff;
}

bool DummySet::GetMatrixActive(int matrixIndex) { return Flag(matrixIndex) != kOff; }

void DummySet::SetMatrixActive(int matrixIndex, bool active) {
    if (matrixIndex < 0 || matrixIndex >= matrixCount) return;
    velmora::NoteChannelEdit();
    if (matrixIndex >= flagCount) {
        if (!active) return;  // not stored: already off
        // A user turns a flag on: from here on every flag is stored.
        auto* flags = new std::uint8_t[static_cast<std::size_t>(matrixCount)];
        std::fill_n(flags, matrixCount, kOff);
        std::copy_n(activeFlags, std::min(flagCount, matrixCount), flags);
        delete[] activeFlags;
        activeFlags = flags;
        flagCount = matrixCount;
    }
    activeFlags[matrixIndex] = active ? kOn : kOff;
}

const char* DummySet::GetName() { return name; }

void DummySet::SetName(const char* newName) {
    char* copy = velmora::CopyText(newName).release();
    delete[] name;
    name = copy;
}

char* DummySet::GetMatrixActiveText() {
    std::string text;
    for (int i = 0; i < matrixCount; ++i) text += Flag(i) == kOn ? " true " : " false ";
    return velmora::CopyText(text.c_str()).release();
}

void DummySet::StoreFlags(const std::uint8_t* flags, int count) {
    count = std::clamp(count, 0, matrixCount);
    std::uint8_t* stored = nullptr;
    if (count > 0) {
        stored = new std::uint8_t[static_cast<std::size_t>(count)];
        std::copy_n(flags, count, stored);
    }
    delete[] activeFlags;
    activeFlags = stored;
    flagCount = count;
}

bool DummySet::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    velmora::SaveText(saver, tag::kDummySetName, name);
    saver.SaveValue(tag::kDummySetMatrixCount, std::int32_t{matrixCount});
    // matrixCount bytes: the stored flags, then the unstored ones, off.
    const int stored = std::min(flagCount, matrixCount);
    saver.SaveTag(tag::kDummySetFlags);
    saver.SaveBlockSize(static_cast<std::uint32_t>(matrixCount));
    saver.SaveDataToFile(activeFlags, static_cast<std::uint32_t>(stored));
    const std::uint8_t off[256] = {};
    for (int left = matrixCount - stored; left > 0; left -= static_cast<int>(sizeof off))
        saver.SaveDataToFile(off, static_cast<std::uint32_t>(std::min<int>(left, sizeof off)));
    return true;
}

bool DummySet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag(tag::kDummySetName)) {
        if (auto text = velmora::ReadBlockText(loader)) {
            delete[] name;
            name = text.release();
        }
    }
    if (loader.GetInfoIfTag(tag::kDummySetMatrixCount)) {
        std::int32_t count = 0;
        if (velmora::ReadBlockValue(loader, count)) {
            // The saved count is kept as it is, whatever follows the record;
            // only a count no set can have is cut to the bounds.
            matrixCount = std::clamp<std::int32_t>(count, 0, kMaxMatrixCount);
            StoreFlags(activeFlags, flagCount);
        }
    }
    if (loader.GetInfoIfTag(tag::kDummySetFlags) && !loader.IsMarker()) {
        // The flags the block holds, at most matrixCount; those it does not
        // hold are off. The block is inside the loader's buffer, so what is
        // stored never exceeds the input.
        const std::uint32_t size =
            std::min<std::uint32_t>(loader.GetSizeDataBlock(), static_cast<std::uint32_t>(matrixCount));
        auto flags = std::make_unique<std::uint8_t[]>(size ? size : 1);
        const std::uint32_t got = loader.CopyTagDataToPointer(flags.get(), size);
        StoreFlags(flags.get(), static_cast<int>(got));
    }
    return true;
}

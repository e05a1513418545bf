// Dummy sets: a named mask with one on/off byte per reference-set matrix.
#include <algorithm>
#include <string>

#include "channels/kinebank/chunkio.h"
#include "channels/kinebank/heldobjects.h"

namespace {
constexpr std::uint8_t kOn = 1;
constexpr std::uint8_t kOff = 0;
}  // namespace

DummySet::DummySet() : matrixCount(0), name(nullptr), activeFlags(nullptr) {}

DummySet::DummySet(int count, const char* setName)
    : matrixCount(count > 0 ? count : 0), name(kinebank::CopyText(setName)), activeFlags(nullptr) {
    if (matrixCount > 0) {
        activeFlags = new std::uint8_t[static_cast<std::size_t>(matrixCount)];
        std::fill_n(activeFlags, matrixCount, kOn);
    }
}

DummySet::~DummySet() {
    delete[] activeFlags;
    delete[] name;
}

int DummySet::GetMatrixCount() { return matrixCount; }

bool DummySet::GetMatrixActive(int matrixIndex) {
    return matrixIndex >= 0 && matrixIndex < matrixCount && activeFlags[matrixIndex] != kOff;
}

void DummySet::SetMatrixActive(int matrixIndex, bool active) {
    if (matrixIndex >= 0 && matrixIndex < matrixCount) activeFlags[matrixIndex] = active ? kOn : kOff;
}

const char* DummySet::GetName() { return name; }

void DummySet::SetName(const char* newName) {
    char* copy = kinebank::CopyText(newName);
    delete[] name;
    name = copy;
}

char* DummySet::GetMatrixActiveText() {
    std::string text;
    for (int i = 0; i < matrixCount; ++i) text += activeFlags[i] == kOn ? " true " : " false ";
    return kinebank::CopyText(text.c_str());
}

void DummySet::ResizeFlags(int count) {
    if (count < 0) count = 0;
    std::uint8_t* flags = nullptr;
    if (count > 0) {
        flags = new std::uint8_t[static_cast<std::size_t>(count)];
        std::fill_n(flags, count, kOff);
        std::copy_n(activeFlags, std::min(count, matrixCount), flags);
    }
    delete[] activeFlags;
    activeFlags = flags;
    matrixCount = count;
}

bool DummySet::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    kinebank::SaveText(saver, "DSNA", name);
    saver.SaveValue("DSBC", std::int32_t{matrixCount});
    saver.SaveChunk("DSBI", activeFlags, static_cast<std::uint32_t>(matrixCount));
    return true;
}

bool DummySet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag("DSNA")) {
        if (char* text = kinebank::ReadBlockText(loader)) {
            delete[] name;
            name = text;
        }
    }
    if (loader.GetInfoIfTag("DSBC")) {
        std::int32_t count = 0;
        if (kinebank::ReadBlockValue(loader, count)) {
            // The flags follow as one byte each: a count the rest of the
            // stream cannot hold is cut to what it can.
            std::uint32_t left = loader.GetSize() - loader.GetPosition();
            if (count < 0) count = 0;
            if (static_cast<std::uint32_t>(count) > left) count = static_cast<std::int32_t>(left);
            ResizeFlags(count);
        }
    }
    if (loader.GetInfoIfTag("DSBI") && !loader.IsMarker()) {
        // Exactly matrixCount flags: what the block holds beyond them is
        // dropped, flags it does not hold are off.
        if (matrixCount > 0) std::fill_n(activeFlags, matrixCount, kOff);
        loader.CopyTagDataToPointer(activeFlags, static_cast<std::uint32_t>(matrixCount));
    }
    return true;
}

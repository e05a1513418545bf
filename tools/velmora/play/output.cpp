/*
 * Chooses a writer by the extension of a path, takes it through its stages and encodes Base64. The
 * base class owns the file and the order of work: Begin opens it and calls Start, Finish calls End
 * and completes the file, Commit puts it in place, while a subclass supplies only the content. The
 * Write functions run a recorded playback through these same stages and stop at the first failure.
 * Base64 and Base64Buffer share one group encoder.
 */
#include "tools/velmora/play/output.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace velmora::play {

std::optional<OutputKind> KindOf(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder: "/out.gif/walk" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "gif") return OutputKind::Gif;
    if (ext == "glb") return OutputKind::Glb;
    if (ext == "gltf") return OutputKind::Gltf;
    if (ext == "csv") return OutputKind::Csv;
    if (ext == "svg") return OutputKind::Svg;
    if (ext == "html" || ext == "htm") return OutputKind::Html;
    return std::nullopt;
}

Status OutputWriter::CannotWrite(const std::string& what) const {
    return Status::Failure(path_ + ": cannot be written: " + what);
}

Status OutputWriter::Put(const void* data, std::size_t size) {
    const Status written = file_.Write(data, size);
    return written ? written : CannotWrite(written.error);
}

bool OutputWriter::PutBuffer::Drain() {
    // After the first failure nothing more is written, so `written_` keeps that error.
    if (!written_) return false;
    written_ = writer_.Put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(block_, block_ + sizeof block_);
    return written_.ok();
}

OutputWriter::PutBuffer::int_type OutputWriter::PutBuffer::overflow(int_type c) {
    if (!Drain()) return traits_type::eof();
    // The drain left the block empty, so `c` has room. An eof argument asks only for the drain,
    // and not_eof keeps its success from reading as a failure.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

// Bytes left in the block reach the file only by a drain, and the destructor does none, so the
// stream must be flushed before Written is read.
int OutputWriter::PutBuffer::sync() { return Drain() ? 0 : -1; }

Status OutputWriter::Open() {
    if (file_.IsOpen()) return {};
    const Status opened = file_.Open(path_);
    return opened ? opened : CannotWrite(opened.error);
}

Status OutputWriter::Begin(const Playback& playback) {
    if (Status opened = Open(); !opened) return opened;
    return Start(playback);
}

Status OutputWriter::Finish(const Playback& playback) {
    if (!file_.IsOpen()) return CannotWrite("the file was not begun");
    // End's error passes on as it is: one that came through Put already names the file, and
    // CannotWrite would add the path twice.
    if (Status ended = End(playback); !ended) {
        file_.Abandon();
        return ended;
    }
    const Status finished = file_.Finish();
    return finished ? finished : CannotWrite(finished.error);
}

Status OutputWriter::Commit() {
    const Status committed = file_.Commit();
    return committed ? committed : CannotWrite(committed.error);
}

std::unique_ptr<OutputWriter> MakeWriter(const std::string& path) {
    const std::optional<OutputKind> kind = KindOf(path);
    if (!kind) return nullptr;
    switch (*kind) {
        case OutputKind::Gif: return MakeGifWriter(path);
        case OutputKind::Glb: return MakeGltfWriter(path, true);
        case OutputKind::Gltf: return MakeGltfWriter(path, false);
        case OutputKind::Csv: return MakeCsvWriter(path);
        case OutputKind::Svg: return MakeSvgWriter(path);
        case OutputKind::Html: return MakeHtmlWriter(path);
    }
    return nullptr;
}

namespace {

// `writer` must not be null. Each stage runs only while `status` holds, so a failed frame never
// reaches Commit; a playback without frames still begins and finishes its file.
Status WriteRecorded(const Playback& playback, std::unique_ptr<OutputWriter> writer) {
    Status status = writer->Begin(playback);
    for (std::size_t f = 0; status && f < playback.frames.size(); ++f)
        status = writer->Frame(playback, playback.frames[f]);
    if (status) status = writer->Finish(playback);
    if (status) status = writer->Commit();
    return status;
}

}  // namespace

Status WriteOutput(const Playback& playback, const std::string& path) {
    if (!KindOf(path))
        return Status::Failure(path + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)");
    return WriteRecorded(playback, MakeWriter(path));
}

Status WriteGif(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeGifWriter(path));
}
Status WriteGltf(const Playback& playback, const std::string& path, bool binary) {
    return WriteRecorded(playback, MakeGltfWriter(path, binary));
}
Status WriteCsv(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeCsvWriter(path));
}
Status WriteSvg(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeSvgWriter(path));
}
Status WriteHtml(const Playback& playback, const std::string& path) {
    return WriteRecorded(playback, MakeHtmlWriter(path));
}

namespace {

// The four digits of one group of 1 to 3 bytes, '=' for the missing ones.
void EncodeGroup(const unsigned char* bytes, std::size_t size, char* digits) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto byte = [&](std::size_t k) { return k < size ? static_cast<std::uint32_t>(bytes[k]) : 0u; };
    // Missing bytes count as zero bits: "Ma" is 0x4D6100, whose 6-bit parts 19, 22 and 4 give
    // "TWE", and the missing third byte gives "=".
    const std::uint32_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    digits[0] = kDigits[n >> 18 & 63];
    digits[1] = kDigits[n >> 12 & 63];
    digits[2] = size > 1 ? kDigits[n >> 6 & 63] : '=';
    digits[3] = size > 2 ? kDigits[n & 63] : '=';
}

}  // namespace

std::string Base64(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size(); i += 3)
        EncodeGroup(in + i, std::min<std::size_t>(3, bytes.size() - i), &out[i / 3 * 4]);
    return out;
}

std::streamsize Base64Buffer::xsputn(const char* data, std::streamsize size) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    std::size_t left = static_cast<std::size_t>(size);
    char digits[4096];
    std::size_t used = 0;
    while (left > 0) {
        // The group held from before fills first; whole groups then come straight from `data`.
        const unsigned char* group = in;
        // Bytes go through `held_` while a group is begun or fewer than 3 are left. With 1 byte
        // held and 7 coming, 2 complete the group, 3 are encoded from `data` and 2 stay held for
        // the next call.
        if (heldCount_ > 0 || left < 3) {
            held_[heldCount_++] = *in++;
            --left;
            if (heldCount_ < 3) continue;
            group = held_;
            heldCount_ = 0;
        } else {
            in += 3;
            left -= 3;
        }
        EncodeGroup(group, 3, digits + used);
        used += 4;
        // The array's size is a multiple of 4, so `used` meets it exactly and a group never runs
        // past the end.
        if (used == sizeof digits) {
            out_.write(digits, static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    out_.write(digits, static_cast<std::streamsize>(used));
    return size;
}

// No put area is set, so single characters come here one by one and join the held group.
Base64Buffer::int_type Base64Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
}

// Call it once the last byte is in: written earlier, the padding would stand in the middle of the
// text. With a total that is a multiple of 3 it writes nothing, and clearing the count makes a
// second call write nothing.
void Base64Buffer::Finish() {
    if (heldCount_ == 0) return;
    char digits[4];
    EncodeGroup(held_, heldCount_, digits);
    out_.write(digits, 4);
    heldCount_ = 0;
}


}  // namespace velmora::play

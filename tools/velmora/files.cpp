// velmora info FILE: what any readable motion file holds, as the import
// reads it. velmora convert IN OUT: any readable motion file written as an
// X file, a glTF file or a BVH file, chosen by OUT's extension.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "host/stream/atomic_file.h"
#include "host/xfile/xfile.h"
#include "host/ximport/bvh.h"
#include "host/ximport/formats.h"
#include "host/ximport/onto.h"
#include "host/ximport/source.h"
#include "tools/velmora/commands.h"
#include "tools/velmora/files.h"
#include "tools/velmora/play/output.h"
#include "tools/velmora/table.h"
#include "tools/velmora/tolerance.h"
#include "tools/velmora/bank_ops.h"
#include "host/dx8/compress.h"

namespace velmora::cli {

namespace xi = velmora::ximport;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The precision counts significant digits, not decimals: by default 1.23456789 gives "1.23457" and
// 1000000 gives "1e+06".
std::string Number(double value, int precision = 6) {
    std::ostringstream text;
    text.precision(precision);
    text << value;
    return text.str();
}

}  // namespace

// Absent values are written as null, so a reader can tell them from an empty text or a zero: the
// problem when there is none, and the averages when the motion has no bones or no frames.
nlohmann::ordered_json CompressionJson(const kinebank::MotionCompression& c) {
    using json = nlohmann::ordered_json;
    // In the user's unit, to 12 digits: the unit's length in the motion's
    // units is seldom exact in binary, and 0.1mm should read 0.1.
    auto user = [&c](double length) {
        // A quotient such as 0.10000000000000002 prints as "0.1" and is read back as the double
        // nearest to 0.1, which the JSON then shows in its short form.
        char text[32];
        std::snprintf(text, sizeof text, "%.12g", length / c.unitLength);
        return std::strtod(text, nullptr);
    };
    auto perCell = [&c](std::uint64_t bytes) {
        // A cell is one bone at one frame: 20 bones over 50 frames are 1000 cells, so 24000 bytes
        // give 24 per cell. Zero cells give null instead of a division by zero.
        const std::uint64_t cells = c.bones * c.frames;
        return cells ? json(static_cast<double>(bytes) / static_cast<double>(cells)) : json(nullptr);
    };
    return {{"compressed", c.done},
            {"problem", c.problem.empty() ? json(nullptr) : json(c.problem)},
            {"unit", c.unit},
            {"tolerance", user(c.tolerance)},
            {"point_distance", user(c.pointDistance)},
            {"bones", c.bones},
            {"frames", c.frames},
            {"keys_before", c.keysBefore},
            {"keys_after", c.keysAfter},
            {"bytes_before", c.bytesBefore},
            {"bytes_after", c.bytesAfter},
            {"bytes_per_bone_frame_before", perCell(c.bytesBefore)},
            {"bytes_per_bone_frame_after", perCell(c.bytesAfter)},
            {"max_error", user(c.maxError)},
            {"p99_error", user(c.p99Error)}};
}

namespace {

// An animation compressed within a tolerance, as a motion of the library
// would be, and the keys it then plays.
struct CompressedAnimation {
    // Holds the request and the outcome: CompressionFor fills in the tolerance and unit,
    // KeepResult adds what the compression achieved.
    kinebank::MotionCompression figures;
    // Filled whether or not the compression was done, so figures.done has to be checked before
    // these replace an animation's own tracks.
    std::vector<dx8::MatrixTrack> tracks;
};

// Copies the tracks into an interpolate set, compresses the set and passes it through a save and a
// load in memory. The animation itself is left unchanged. The set is a channel of the current
// engine, so a caller has to run context.Engine() first, as both callers here do.
CompressedAnimation Compress(const xi::Animation& animation, const bank::Tolerance& tolerance,
                             bank::LengthUnit units) {
    CompressedAnimation out;
    out.figures = bank::CompressionFor(tolerance, units);
    Zyn_DX8_MatrixInterpolateSet set;
    // Each track goes in under its own index, which keeps the link between a track and its
    // skeleton frame.
    for (std::size_t i = 0; i < animation.tracks.size(); ++i) set.SetMatrixFrames(static_cast<int>(i), animation.tracks[i]);
    // Both lengths are in the motion's units, not the user's: CompressionFor has already converted
    // them.
    kinebank::KeepResult(dx8::CompressInterpolateSet(set, {out.figures.tolerance, out.figures.pointDistance}),
                         out.figures);
    // A compressed set saves its keys as it plays them: loaded back, they are
    // what a file written from it holds.
    OrnFileSaver saver;
    // The round trip stays in memory and touches no file.
    saver.OpenMemory();
    set.SaveChannel(saver);
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    Zyn_DX8_MatrixInterpolateSet played;
    Orn_ChannelGroup context(set.engineInterface);
    played.LoadChannel(loader, &context);
    out.tracks = played.GetTracks();
    return out;
}

}  // namespace

// Gives one line with the parts joined by "; ": format F, units U and conversions A and B read "F;
// units: U; A; B".
std::string DescribeReading(const xi::Character& character) {
    std::string text = character.format + "; units: " + character.units;
    for (const auto& c : character.conversions) text += "; " + c;
    return text;
}

namespace {

// ---------------------------------------------------------------- info FILE

nlohmann::ordered_json InfoJson(const std::string& label, const xi::Character& c) {
    nlohmann::ordered_json out;
    out["file"] = label;
    out["format"] = c.format;
    out["units"] = c.units;
    out["conversions"] = c.conversions;
    out["notices"] = c.notices;
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const auto& t : c.frames) {
        // The fourth row of the matrix holds the translation, which is what "offset" repeats from
        // "rest". "rest" has all sixteen values row by row, and "parent" is the index into this
        // same list.
        const D3DXMATRIX& m = t.rest;
        frames.push_back(nlohmann::ordered_json{{"name", t.name},
                                                {"parent", t.parent},
                                                {"offset", {m.m[3][0], m.m[3][1], m.m[3][2]}},
                                                {"rest", std::vector<float>(&m.m[0][0], &m.m[0][0] + 16)}});
    }
    out["skeleton"] = frames;
    std::size_t skinned = 0, bones = 0, vertices = 0, faces = 0;
    // Bones are summed mesh by mesh, so one that has weights in two meshes counts twice.
    for (const auto& m : c.data.meshes) {
        skinned += m.skinWeights.empty() ? 0 : 1;
        bones += m.skinWeights.size();
        vertices += m.positions.size();
        faces += m.faces.size();
    }
    out["meshes"] = nlohmann::ordered_json{{"count", c.data.meshes.size()},
                                           {"skinned", skinned},
                                           {"skinBones", bones},
                                           {"vertices", vertices},
                                           {"faces", faces}};
    nlohmann::ordered_json animations = nlohmann::ordered_json::array();
    // The length is the time of the last key, not a stored duration: a last key at 3 *
    // kTicksPerSecond gives 3 seconds.
    for (const auto& a : c.animations)
        animations.push_back(
            nlohmann::ordered_json{{"name", a.name},
                                   {"seconds", static_cast<double>(xi::LastTick(a.tracks)) / dx8::kTicksPerSecond},
                                   {"keys", KeyCount(a)},
                                   {"framesPerSecond", xi::KeyRate(a)}});
    out["animations"] = animations;
    return out;
}

// Prints for a person what InfoJson gives to a program, with some differences: parents appear by
// name, and the rest matrices and the vertex and face counts are left out.
void PrintInfo(std::ostream& out, const std::string& label, const xi::Character& c) {
    out << "file: " << label << '\n';
    out << "format: " << c.format << '\n';
    out << "units: " << c.units << '\n';
    out << "converted:" << (c.conversions.empty() ? " nothing" : "") << '\n';
    for (const auto& conversion : c.conversions) out << "  " << conversion << '\n';
    out << '\n' << "skeleton: " << c.frames.size() << " frame" << (c.frames.size() == 1 ? "" : "s") << '\n';
    Table frames({"#", "frame", "parent", "offset x", "y", "z"});
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        const auto& t = c.frames[i];
        // A root's negative parent, or an index past the end of the list, shows as "-" and is
        // never used to look up a name.
        const std::string parent = t.parent >= 0 && static_cast<std::size_t>(t.parent) < c.frames.size()
                                       ? ShowName(c.frames[static_cast<std::size_t>(t.parent)].name)
                                       : "-";
        frames.Add({std::to_string(i), ShowName(t.name), parent, Number(t.rest.m[3][0]), Number(t.rest.m[3][1]),
                    Number(t.rest.m[3][2])});
    }
    frames.Print(out);
    std::size_t skinned = 0, bones = 0;
    for (const auto& m : c.data.meshes) {
        skinned += m.skinWeights.empty() ? 0 : 1;
        bones += m.skinWeights.size();
    }
    out << '\n'
        << "meshes: " << c.data.meshes.size() << " (" << skinned << " skinned, " << bones << " bone"
        << (bones == 1 ? "" : "s") << " with skin weights)\n";
    out << '\n' << "animations: " << c.animations.size() << '\n';
    if (!c.animations.empty()) {
        Table animations({"animation", "seconds", "keys", "frames per second"});
        for (const auto& a : c.animations) {
            // A rate that is not above zero is shown as "-"; InfoJson passes the number on as it
            // is.
            const double rate = xi::KeyRate(a);
            animations.Add({ShowName(a.name),
                            Number(static_cast<double>(xi::LastTick(a.tracks)) / dx8::kTicksPerSecond),
                            std::to_string(KeyCount(a)), rate > 0 ? Number(rate) : "-"});
        }
        animations.Print(out);
    }
    if (!c.notices.empty()) {
        out << '\n' << "left out:\n";
        for (const auto& n : c.notices) out << "  " << n << '\n';
    }
}

}  // namespace

void RunFileInfo(Context& context, const std::string& path, bool json) { RunFileInfo(context, path, json, "", ""); }

// The tolerance is parsed before the file is opened, so a bad one fails at once with the exit code
// its error carries. Both kinds of output are written after every animation has been compressed,
// so a file error on the way leaves no half report.
void RunFileInfo(Context& context, const std::string& path, bool json, const std::string& tolerance,
                 const std::string& units) {
    std::optional<bank::Tolerance> within;
    try {
        if (!tolerance.empty()) within = bank::ParseTolerance(tolerance);
    } catch (const bank::BankError& e) {
        context.Fail(e.what(), e.ExitCode());
        return;
    }
    try {
        ReadMotion read = ReadChosen(xi::MotionSource::Parse(path));
        const std::string label = path == "-" ? "<stdin>" : read.source.file;
        // The plain report ends here, before an engine is asked for.
        if (!within) {
            if (json) context.Out() << InfoJson(label, read.character).dump(2) << '\n';
            else PrintInfo(context.Out(), label, read.character);
            return;
        }
        context.Engine();  // the interpolate sets below are channels of the command's engine
        // Units given by the user win; otherwise the ones assumed for this file are used. They
        // decide how long the tolerance is in the file's numbers, and so how many keys can go.
        const bank::LengthUnit unit = bank::ParseUnit(units).value_or(bank::AssumedUnits(read.character));
        std::vector<std::vector<std::string>> rows;
        nlohmann::ordered_json compressed = nlohmann::ordered_json::array();
        // Goes through all the animations of the character; read.chosen is not consulted. The
        // figures are kept and the compressed tracks dropped, as this command writes no motion.
        // Table rows and JSON entries are built side by side, and one of the two is used.
        for (const xi::Animation& animation : read.character.animations) {
            const kinebank::MotionCompression figures = Compress(animation, *within, unit).figures;
            std::vector<std::string> row{ShowName(animation.name)};
            for (const std::string& cell : bank::CompressionCells(figures)) row.push_back(cell);
            rows.push_back(std::move(row));
            nlohmann::ordered_json entry{{"animation", animation.name}};
            // update() merges the figures into the entry, so "animation" stays the first key and
            // the figures follow on the same level.
            entry.update(CompressionJson(figures));
            compressed.push_back(std::move(entry));
        }
        if (json) {
            nlohmann::ordered_json doc = InfoJson(label, read.character);
            doc["compression"] = {{"tolerance", tolerance}, {"file_units", bank::UnitSymbol(unit)},
                                  {"animations", compressed}};
            context.Out() << doc.dump(2) << '\n';
            return;
        }
        PrintInfo(context.Out(), label, read.character);
        context.Out() << '\n'
                      << "compressed within " << tolerance << " (the file's lengths taken as "
                      << bank::UnitSymbol(unit) << "):\n";
        // The name column goes in front here just as the name cell does in each row, so
        // CompressionColumns and CompressionCells have to agree in number and order.
        std::vector<std::string> header{"animation"};
        for (const std::string& column : bank::CompressionColumns()) header.push_back(column);
        Table table(header);
        for (auto& row : rows) table.Add(std::move(row));
        table.Print(context.Out());
    } catch (const FileError& e) {
        context.Fail(e.what());
    }
}

// ---------------------------------------------------------------- convert

namespace {

enum class OutputFormat { X, Glb, Gltf, Bvh };

// The last extension decides, in any case: "WALK.GLB" is Glb and "walk.x.bvh" is Bvh. A file named
// just ".x" has no extension for std::filesystem and gives nothing.
std::optional<OutputFormat> OutputFormatOf(const std::string& path) {
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".x") return OutputFormat::X;
    if (ext == ".glb") return OutputFormat::Glb;
    if (ext == ".gltf") return OutputFormat::Gltf;
    if (ext == ".bvh") return OutputFormat::Bvh;
    return std::nullopt;
}

// The animations a converted file holds: the chosen one, else all.
std::vector<int> Written(const ReadMotion& read) {
    // A negative choice means none was made: three animations then give {0, 1, 2}, and a file
    // without animations gives an empty list.
    if (read.chosen >= 0) return {read.chosen};
    std::vector<int> all(read.character.animations.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    return all;
}

// Turns each written animation into a clip of whole poses, one per key time, and hands the
// finished playback to the glTF writer. The writer gets no frames one by one, since the clips
// already hold them.
Status WriteGltf(const ReadMotion& read, const std::string& out, bool binary) {
    const xi::Character& c = read.character;
    play::Playback playback;
    playback.character = c.data;
    // Each pose is sized by this list, so a character whose data has no frames takes them from the
    // skeleton; otherwise the clips would have no bones.
    if (playback.character.frames.empty())
        for (const auto& t : c.frames) playback.character.frames.push_back({t.name, t.parent, t.rest});
    // Each animation sampled at every key time of any of its tracks: between
    // two of them every track moves linearly (rotations by slerp), as glTF's
    // LINEAR samplers do, so the keys are kept exactly.
    for (int a : Written(read)) {
        const xi::Animation& animation = c.animations[static_cast<std::size_t>(a)];
        play::Clip& clip = playback.clips.emplace_back();
        clip.name = animation.name;
        std::vector<std::uint32_t> ticks = xi::KeyTicks(animation.tracks);
        // An animation without keys still gets one pose, at time zero, so that no clip is empty.
        if (ticks.empty()) ticks.push_back(0);
        for (std::uint32_t tick : ticks) {
            // Divided as double and narrowed last, which keeps late ticks as exact as a float
            // allows.
            clip.seconds.push_back(static_cast<float>(static_cast<double>(tick) / dx8::kTicksPerSecond));
            std::vector<play::BoneSample>& pose = clip.frames.emplace_back(playback.character.frames.size());
            // Bounded by both sizes: a frame without a track keeps its default sample, and a track
            // without a frame is ignored.
            for (std::size_t i = 0; i < pose.size() && i < animation.tracks.size(); ++i)
                xi::LocalPose(animation.tracks[i], tick, pose[i].scale, pose[i].rotation, pose[i].translation);
        }
    }
    std::unique_ptr<play::OutputWriter> writer = play::MakeGltfWriter(out, binary);
    // Each step runs if the one before it succeeded, so Commit is not reached after a failure, and
    // the first failing status is the one returned.
    Status status = writer->Begin(playback);
    if (status) status = writer->Finish(playback);
    if (status) status = writer->Commit();
    return status;
}

struct ConvertOptions {
    std::string in, out;
    std::string order = "ZXY";
    // Zero stands for "not given". The option's range starts at 1, so a user cannot type it.
    double fps = 0;
    std::string format = "txt";
    std::string retargetTo;
    std::string boneMap;
    std::string tolerance, units;
};

// The animations written, each compressed within the tolerance: the file
// holds the keys as the compressed motion plays them. One line for each says
// what that cost.
void CompressWritten(Context& context, ReadMotion& read, const ConvertOptions& options) {
    // Convert has already parsed this text once, so a bad tolerance has been reported before any
    // file was read.
    const bank::Tolerance tolerance = bank::ParseTolerance(options.tolerance);
    // A retargeted motion has the target character's lengths.
    const bank::LengthUnit unit = bank::ParseUnit(options.units)
                                      .value_or(options.retargetTo.empty() ? bank::AssumedUnits(read.character)
                                                                           : bank::LengthUnit::Metre);
    context.Engine();
    // Works on the written animations alone and changes them in place; the writers afterwards see
    // the new tracks without knowing of the compression.
    for (int a : Written(read)) {
        xi::Animation& animation = read.character.animations[static_cast<std::size_t>(a)];
        CompressedAnimation compressed = Compress(animation, tolerance, unit);
        const kinebank::MotionCompression& f = compressed.figures;
        // Not a failure: the animation keeps the tracks it was read with, and the conversion goes
        // on.
        if (!f.done) {
            context.Out() << ShowName(animation.name) << ": kept as read ("
                          << (f.problem.empty() ? std::string("nothing to compress") : f.problem) << ")\n";
            continue;
        }
        // Moves the tracks alone; `f` refers to the figures beside them and stays valid for the
        // line printed next.
        animation.tracks = std::move(compressed.tracks);
        context.Out() << ShowName(animation.name) << ": compressed within " << options.tolerance << ", "
                      << f.keysBefore << " keys to " << f.keysAfter << ", largest error "
                      << bank::UserLength(f.maxError, f) << ", 99th percentile " << bank::UserLength(f.p99Error, f)
                      << '\n';
    }
}

// The motion `read` chose (else its first) retargeted onto the skeleton of
// `reference`: what is written is that character (its frames and meshes)
// with the one converted animation.
void RetargetRead(ReadMotion& read, const std::string& reference, const std::string& boneMap) {
    // The reference is read as a complete character, since its frames and meshes become the output
    // and the source gives just the motion.
    Result<xi::Character> loaded = xi::ReadCharacter(reference);
    if (!loaded) throw FileError(loaded.error);
    xi::Character& target = loaded.value;
    if (read.character.animations.empty())
        throw FileError(read.source.file + ": the file holds no animation to retarget");
    const std::size_t chosen = read.chosen >= 0 ? static_cast<std::size_t>(read.chosen) : 0;
    xi::Animation moved;
    const xi::RetargetTarget onto{target.frames, boneMap};
    if (Status done = xi::RetargetOnto(read.character, chosen, onto, moved); !done)
        throw FileError(read.source.file + ": cannot be retargeted onto " + reference + ": " + done.error);
    // Replaces any animations the reference file had, so its own motions do not end up in the
    // output.
    target.animations = {std::move(moved)};
    // The source's format is kept because the closing "wrote ... from ..." line names the file
    // that was read. The source's notices come before those of the target, and Convert prints
    // both.
    target.format = read.character.format;
    target.notices.insert(target.notices.begin(), read.character.notices.begin(), read.character.notices.end());
    read.character = std::move(target);
    // The old choice was an index into the source's animations: a 2 would point past the end of a
    // list that now has one entry.
    read.chosen = 0;
}

// IN and OUT the other way round: IN is not there and OUT is a motion file
// (told by reading it), so the command would have read what it was to write.
Status CheckNotSwapped(const ConvertOptions& options, const xi::MotionSource& in) {
    // Standard input has no path to look up.
    if (options.in == "-") return {};
    struct stat info {};
    // Only a missing file counts as a sign of swapped names. One that exists, or that stat fails
    // on for another reason, such as a folder without access, is left to the reading step to
    // report.
    if (::stat(in.file.c_str(), &info) == 0 || errno != ENOENT) return {};
    // If OUT cannot be read as a motion file either, the names are not swapped, and the missing IN
    // is reported by the normal read.
    if (!xi::ReadCharacter(xi::MotionSource::Parse(options.out).file)) return {};
    return Status::Failure(options.in + " does not exist and " + options.out +
                           " is a motion file: the file to read comes first (velmora convert IN OUT)");
}

// Checks the options first, then reads, retargets, compresses and writes. Mistakes in the command
// line thus end the command before IN is read and before OUT is touched.
void Convert(Context& context, const ConvertOptions& options) {
    try {
        // The result is dropped: this call is here to refuse a bad tolerance early, and
        // CompressWritten parses the text again when it needs the value.
        if (!options.tolerance.empty()) bank::ParseTolerance(options.tolerance);
    } catch (const bank::BankError& e) {
        context.Fail(e.what(), e.ExitCode());
        return;
    }
    const std::optional<OutputFormat> format = OutputFormatOf(options.out);
    if (!format) {
        context.Fail(options.out + ": unknown output format (write .x, .glb, .gltf or .bvh)", kExitUsage);
        return;
    }
    const xi::MotionSource in = xi::MotionSource::Parse(options.in);
    if (Status swapped = CheckNotSwapped(options, in); !swapped) {
        context.Fail(swapped.error, kExitUsage);
        return;
    }
    try {
        ReadMotion read = ReadChosen(in);
        // Retargeting has to come before compression. The tolerance then holds for the target's
        // skeleton and lengths; in the other order, retargeting would change keys that had already
        // been measured.
        if (!options.retargetTo.empty()) RetargetRead(read, options.retargetTo, options.boneMap);
        if (!options.tolerance.empty()) CompressWritten(context, read, options);
        // Printed after RetargetRead, which adds the target's notices to the list.
        for (const auto& notice : read.character.notices) context.Warn(notice);
        Status written;
        switch (*format) {
            case OutputFormat::X: {
                std::vector<std::string> renamed;
                const xfile::Document doc = xi::DocumentFromCharacter(read.character, Written(read), &renamed);
                for (const auto& r : renamed) context.Warn("renamed for the X file: " + r);
                xfile::WriteOptions write;
                // Dereferenced without a test because --format is limited by IsMember: each name
                // listed there has to be one that ParseFormat knows.
                write.format = *xfile::ParseFormat(options.format);
                written = xfile::WriteFile(doc, options.out, write);
                break;
            }
            case OutputFormat::Glb:
            case OutputFormat::Gltf: written = WriteGltf(read, options.out, *format == OutputFormat::Glb); break;
            case OutputFormat::Bvh: {
                xi::BvhWriteOptions bvh;
                bvh.order = options.order;
                bvh.framesPerSecond = options.fps;
                std::string text;
                // An explicit choice of 2 gives 2; no choice among three animations gives 0; a
                // character without animations gives -1, which WriteBvh has to deal with. The
                // warning below appears when a choice was made for the user.
                const int animation = read.chosen >= 0 ? read.chosen : read.character.animations.empty() ? -1 : 0;
                if (read.chosen < 0 && read.character.animations.size() > 1)
                    context.Warn(read.source.file + ": a BVH file holds one animation: '" +
                                 read.character.animations[0].name + "' is written (FILE#NAME picks another)");
                written = xi::WriteBvh(read.character, animation, bvh, text);
                if (written) {
                    // The status of the file write replaces the one from WriteBvh, so the warnings
                    // are set aside first and put back afterwards, or they would be lost.
                    const std::vector<std::string> warnings = written.warnings;
                    written = WriteFileAtomically(options.out, text.data(), text.size());
                    if (!written) written.error = options.out + ": cannot be written: " + written.error;
                    written.warnings = warnings;
                } else {
                    written.error = options.out + ": " + written.error;
                }
                break;
            }
        }
        // Warnings come before the check for failure, so they are shown even when the write did
        // not succeed.
        for (const auto& w : written.warnings) context.Warn(w);
        if (!written) {
            context.Fail(written.error);
            return;
        }
        context.Out() << "wrote " << options.out << " from " << (options.in == "-" ? "<stdin>" : read.source.file)
                      << " (" << read.character.format << ")\n";
    } catch (const FileError& e) {
        context.Fail(e.what());
    }
}

}  // namespace

void AddConvertCommands(CLI::App& app, Context& context) {
    // CLI11 stores references to these fields and fills them during parsing, after this function
    // has returned. The callback's copy of the shared pointer keeps them alive; the context is
    // held by reference and has to outlive the app.
    auto options = std::make_shared<ConvertOptions>();
    CLI::App* convert = app.add_subcommand(
        "convert", "Write a motion file (X, glTF, BVH, FBX, COLLADA) as an X, glTF or BVH file, by OUT's extension");
    convert->add_option("IN", options->in, "The file to read; FILE#NAME takes its animation NAME ('-': standard input)")
        ->required();
    convert->add_option("OUT", options->out, "The file to write: .x, .glb, .gltf or .bvh")->required();
    convert->add_option("--order", options->order, "BVH: the order of the rotation channels (XYZ, ZXY, ...)")
        ->check(CLI::IsMember({"XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX"}, CLI::ignore_case));
    // Fractions are allowed, so 29.97 passes. The default of 0 lies outside the range and still
    // means that no rate was given.
    convert->add_option("--fps", options->fps, "BVH: frames per second (default: the file's own rate, else 30)")
        ->check(NumberIn(1, 1000, false));
    convert->add_option("--format", options->format, "X: txt (text), bin (binary), tzip or bzip (compressed)")
        ->check(CLI::IsMember({"txt", "bin", "tzip", "bzip"}));
    CLI::Option* retarget = convert->add_option(
        "--retarget-to", options->retargetTo,
        "A character file: its motion retargeted onto that character's skeleton (bones matched by humanoid role)");
    // needs() makes a bone map without --retarget-to a parse error instead of an option that is
    // silently ignored; --units is tied to --tolerance in the same way.
    convert
        ->add_option("--bone-map", options->boneMap,
                     "With --retarget-to: a file of 'TARGET SOURCE' lines that overrides the automatic match")
        ->needs(retarget);
    CLI::Option* tolerance = convert->add_option(
        "--tolerance", options->tolerance,
        "Write the keys as the motion plays compressed within this length (0.1mm, 0.01cm, 1e-4m) at points 3 cm "
        "from every joint");
    convert
        ->add_option("--units", options->units,
                     "With --tolerance: IN's units (default: the file's own; X files metres, BVH centimetres)")
        ->check(CLI::IsMember({"mm", "cm", "m"}))
        ->needs(tolerance);
    convert->callback([&context, options] { Convert(context, *options); });
}

}  // namespace velmora::cli

/*
 * Makes the engine of a run on demand and sends its messages and boxes to the context's error
 * stream. The first Engine() call makes the new engine current, then RestoreHandlers installs the
 * message sink and an answerer built from the policy at that moment. Flags therefore have to be
 * parsed before that call.
 */
#include <unistd.h>

#include <iostream>
#include <string>

#include "tools/velmora/commands.h"

namespace velmora::cli {

Context::Context(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

Context::~Context() = default;

EngineInterface& Context::Engine() {
    if (!engine_) {
        engine_ = std::make_unique<EngineInterface>();
        EngineInterface::SetCurrent(engine_.get());
        RestoreHandlers();
    }
    return *engine_;
}

void Context::RestoreHandlers() {
    // With no engine yet there is nothing to restore; Engine() installs the handlers when it makes
    // one.
    if (!engine_) return;
    engine_->SetMessageSink([this](MessageLevel level, const std::string& text) {
        err_ << "velmora: " << MessageLevelName(level) << ": " << text << '\n';
    });
    engine_->SetMessageBoxAnswerer(Answerer());
}

MessageBoxAnswerer Context::Answerer() { return MakeAnswerer(boxPolicy, isatty(STDIN_FILENO) != 0, std::cin, err_); }

void Context::Fail(const std::string& message, int code) {
    err_ << "velmora: error: " << message << '\n';
    // The first failure decides the exit status: code 2 followed by code 1 leaves 2.
    if (exitCode_ == 0) exitCode_ = code;
}

void Context::Warn(const std::string& message) { err_ << "velmora: warning: " << message << '\n'; }

MessageBoxAnswerer MakeAnswerer(BoxPolicy policy, bool interactive, std::istream& in, std::ostream& err) {
    return [policy, interactive, &in, &err](const char* text, const char* caption, unsigned style) {
        err << caption << ": " << text;
        // Boxes that are not yes/no return OK under every policy and read no input.
        if ((style & ORN_MB_TYPEMASK) != ORN_MB_YESNO) {
            err << '\n';
            return ORN_IDOK;
        }
        if (policy == BoxPolicy::Ask && interactive) {
            err << " [y/N] " << std::flush;
            std::string line;
            // End of input counts as No.
            if (!std::getline(in, line)) return ORN_IDNO;
            return !line.empty() && (line[0] == 'y' || line[0] == 'Y') ? ORN_IDYES : ORN_IDNO;
        }
        const bool yes = policy == BoxPolicy::Yes;
        err << (yes                       ? " [answered yes: --yes]"
                : policy == BoxPolicy::No ? " [answered no: --no]"
                                          : " [answered no: not a terminal]")
            << '\n';
        return yes ? ORN_IDYES : ORN_IDNO;
    };
}

}  // namespace velmora::cli

// The recording of the engine's messages for one step of a command.
#include <memory>

#include "tools/velmora/bank_ops.h"
#include "tools/velmora/commands.h"

namespace velmora::cli {

Recording::Recording(Context& context)
    : context_(context), recorder_(std::make_unique<bank::Recorder>(context.Engine(), context.Answerer())) {}

Recording::~Recording() {
    // The recorder leaves the engine with no handlers; the CLI's come back.
    recorder_.reset();
    context_.RestoreHandlers();
}

}  // namespace velmora::cli

/*
 * Renders the recorder script's template with the caller's values, evaluates the text in the page
 * and hands back the object id of the controller it yields. The template is parsed once and shared
 * by every installation. Each stage returns early with an error, so nothing reaches the page
 * unless rendering succeeded, and an id comes back only from a script that ran without an
 * exception.
 */
#include "encoder/recorder/recorder_script.h"

#include <optional>
#include <utility>

#include "encoder/recorder/recorder_script_text.h"
#include "platform/text/format.h"
#include "platform/vxr/client.h"

namespace tavrel::encoder::recorder {
namespace {

using platform::Error;
using platform::Result;

// C++ runs the static's initialiser once, and concurrent first callers wait for it. A failed parse
// is kept too and is not retried.
const Result<platform::TextTemplate>& recorderScript() {
  static const Result<platform::TextTemplate> script =
      platform::TextTemplate::Parse("recorderScript", recorderScriptText());
  return script;
}

}  // namespace

Error prepareRecorderScript() { return recorderScript().error(); }

Result<std::string> initRecorderJS(const platform::Context& ctx, const vxrclient::Holder& page,
                                   std::string_view bindingName, int64_t width, int64_t height,
                                   int64_t videoBitsPerSecond, std::string_view mimeType,
                                   std::string_view background) {
  const Result<platform::TextTemplate>& script = recorderScript();
  if (!script.ok()) return script.error().Wrap("render recorder script");
  return internal::initRecorderJSFrom(*script, ctx, page,
                                      {.BindingName = std::string(bindingName),
                                       .ChunkInterval = kChunkInterval,
                                       .Width = width,
                                       .Height = height,
                                       .VideoBitsPerSecond = videoBitsPerSecond,
                                       .MimeType = std::string(mimeType),
                                       .Background = std::string(background)});
}

namespace internal {

Result<std::string> initRecorderJSFrom(const platform::TextTemplate& script,
                                       const platform::Context& ctx, const vxrclient::Holder& page,
                                       const recorderScriptParams& params) {
  Result<std::string> text = script.Render({{"BindingName", params.BindingName},
                                            {"ChunkInterval", params.ChunkInterval},
                                            {"Width", params.Width},
                                            {"Height", params.Height},
                                            {"VideoBitsPerSecond", params.VideoBitsPerSecond},
                                            {"MimeType", params.MimeType},
                                            {"Background", params.Background}});
  if (!text.ok()) return text.error().Wrap("render recorder script");
  // returnByValue is false because the caller needs a handle to the live controller, not a
  // serialised copy of it.
  Result<platform::vxr::EvaluateReply> reply = page.Client().Runtime().Evaluate(
      ctx, {.expression = std::move(*text), .returnByValue = false});
  if (!reply.ok()) return reply.error().Wrap("evaluate recorder script");
  // Checked before the object id: a reply can carry both, and after an exception the id must not
  // pass for a controller.
  if (reply->exceptionDetails) {
    const std::optional<platform::vxr::RemoteObject>& exception =
        reply->exceptionDetails->exception;
    // The two arms differ in type, so the conditional makes a temporary string, which the const
    // reference keeps alive. A thrown value without a description, such as a plain string, reads
    // "unknown".
    const std::string& description =
        exception && exception->description ? *exception->description : "unknown";
    return Error::New(platform::Sprintf("recorder script exception: %s", description));
  }
  // Undefined and numbers, for example, come back without an object id.
  if (!reply->result.objectId) {
    return Error::New("recorder script did not return controller object");
  }
  return std::move(*reply->result.objectId);
}

}  // namespace internal
}  // namespace tavrel::encoder::recorder

// The names of the debugging protocol's methods and events that the encoder uses, and the name
// of the page binding through which the recorder sends its data. Constants only.
#ifndef TAVREL_PLATFORM_VXR_METHODS_H_
#define TAVREL_PLATFORM_VXR_METHODS_H_

#include <string_view>

namespace tavrel::platform::vxr {

inline constexpr std::string_view kTargetCreateTarget = "Target.createTarget";
inline constexpr std::string_view kTargetActivateTarget = "Target.activateTarget";
inline constexpr std::string_view kTargetCloseTarget = "Target.closeTarget";
inline constexpr std::string_view kTargetAttachToTarget = "Target.attachToTarget";
inline constexpr std::string_view kTargetDetachFromTarget = "Target.detachFromTarget";
// An event: a session attached to a target has ended.
inline constexpr std::string_view kTargetDetachedFromTarget = "Target.detachedFromTarget";

inline constexpr std::string_view kRuntimeEnable = "Runtime.enable";
inline constexpr std::string_view kRuntimeAddBinding = "Runtime.addBinding";
inline constexpr std::string_view kRuntimeEvaluate = "Runtime.evaluate";
inline constexpr std::string_view kRuntimeCallFunctionOn = "Runtime.callFunctionOn";
inline constexpr std::string_view kRuntimeReleaseObject = "Runtime.releaseObject";
inline constexpr std::string_view kHeapProfilerCollectGarbage = "HeapProfiler.collectGarbage";
// An event: the page called a binding function.
inline constexpr std::string_view kRuntimeBindingCalled = "Runtime.bindingCalled";
// An event: the target's renderer has ended (crashed or killed).
inline constexpr std::string_view kInspectorTargetCrashed = "Inspector.targetCrashed";

}  // namespace tavrel::platform::vxr

#endif  // TAVREL_PLATFORM_VXR_METHODS_H_

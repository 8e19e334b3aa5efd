/*
 * Turns the raw texts of the linked stamp into one Values object and renders numbers, dates and a
 * multi-line summary from it. Normalized walks the kFields table, Stamped keeps the result in a
 * function-local static, and the accessors work on that object or on a caller's own Values.
 * Timestamps and changelists stay text until an accessor parses them, so a malformed one reads as
 * 0 instead of failing. The toolchain texts take a separate path: the preprocessor picks them and
 * Compiled hands them out.
 */
#include "base/build/build.h"

#include <date/date.h>
#include <date/tz.h>

#include <ctime>
#include <exception>
#include <optional>

#include "base/build/internal/stamp.h"
#include "base/internal/parse.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::base::build {
namespace {

using platform::Sprintf;

// The second macro level lets the argument expand before # quotes it. With one level, __GNUC__
// would yield the text "__GNUC__" instead of, say, "13".
#define TAVREL_BUILD_STR2(x) #x
#define TAVREL_BUILD_STR(x) TAVREL_BUILD_STR2(x)
#define TAVREL_BUILD_VERSION(major, minor, patch) \
  TAVREL_BUILD_STR(major) "." TAVREL_BUILD_STR(minor) "." TAVREL_BUILD_STR(patch)

// The toolchain, from the compiler's own macros.
#if defined(__clang__)
constexpr std::string_view kCompiler = "clang";
constexpr std::string_view kCompilerLabel = "Clang";
constexpr std::string_view kCompilerVersion =
    TAVREL_BUILD_VERSION(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
// Clang defines __GNUC__ too, so the __clang__ test has to come first or Clang would be reported
// as gcc.
constexpr std::string_view kCompiler = "gcc";
constexpr std::string_view kCompilerLabel = "GCC";
constexpr std::string_view kCompilerVersion =
    TAVREL_BUILD_VERSION(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
constexpr std::string_view kCompiler = "unknown";
constexpr std::string_view kCompilerLabel = "unknown";
constexpr std::string_view kCompilerVersion = "unknown";
#endif

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Where each value comes from and what replaces it when it is empty.
struct Field {
  // Pointers to members rather than to data, so one constant table serves any Stamp and any
  // Values.
  const char* internal::Stamp::*raw;
  std::string Values::*value;
  // Must not be null, because Normalized converts it to a string_view.
  const char* fallback;
};

// A member of Values without a row here would stay empty whatever the stamp holds. The fallback of
// workspaceSnapshot is also a signal: NOLB compares with the same "unknown", so the two must
// change together.
constexpr Field kFields[] = {
    {&internal::Stamp::buildLocation, &Values::buildLocation, "redacted@redacted:."},
    {&internal::Stamp::buildTool, &Values::buildTool, "unknown"},
    {&internal::Stamp::buildLabel, &Values::buildLabel, ""},
    {&internal::Stamp::workspaceName, &Values::workspaceName, "redacted"},
    {&internal::Stamp::buildTimestamp, &Values::buildTimestamp, "0"},
    {&internal::Stamp::changelist, &Values::changelist, ""},
    {&internal::Stamp::clientState, &Values::clientState, "unknown"},
    {&internal::Stamp::depotPath, &Values::depotPath, "redacted"},
    {&internal::Stamp::buildTarget, &Values::buildTarget, "unknown"},
    {&internal::Stamp::buildID, &Values::buildID, "unknown"},
    {&internal::Stamp::pgoProfile, &Values::pgoProfile, "unknown"},
    {&internal::Stamp::protoOverrides, &Values::protoOverrides, "unknown"},
    {&internal::Stamp::toolchainExperiments, &Values::toolchainExperiments, "unknown"},
    {&internal::Stamp::workspaceSnapshot, &Values::workspaceSnapshot, "unknown"},
    {&internal::Stamp::baselineChangelist, &Values::baselineChangelist, ""},
};

// text as an optionally signed decimal number; 0 when it is anything else.
int64_t decimalOrZero(std::string_view text) {
  // Base 10 is fixed, so "0x10" is an error and gives 0, while "+7" gives 7. Callers cannot tell a
  // bad text from a real 0.
  const base::internal::Parsed<int64_t> n = base::internal::ParseInt(text, 10, 64);
  return n.error ? 0 : n.value;
}

// "Mon dd yyyy hh:mm:ss +hhmm" for t shown at the given offset from UTC.
std::string formatAtOffset(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Adding the offset yields wall-clock time: 1688256000 is Jul 2 2023 00:00 in UTC, and with
  // -25200 seconds it becomes Jul 1 17:00.
  const date::local_seconds local{t.time_since_epoch() + offset};
  // Rounds down, not towards zero, which matters before 1970: -28800 seconds falls on day -1 (Dec
  // 31 1969) and leaves 16:00:00, where truncation would give day 0 and a negative time.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> time{local - day};
  const int64_t minutes = offset.count() / 60;
  // The sign is split off before dividing, otherwise -210 minutes would give -3 and -30 and print
  // a minus in both parts.
  const int64_t east = minutes < 0 ? -minutes : minutes;
  return Sprintf("%s %2d %04d %02d:%02d:%02d %c%02d%02d",
                 kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                 static_cast<int>(ymd.year()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), minutes < 0 ? '-' : '+', east / 60, east % 60);
}

// The offset from UTC of the named zone at t, nullopt when the zone cannot be loaded.
std::optional<std::chrono::seconds> zoneOffset(std::chrono::sys_seconds t, std::string_view zone) {
  try {
    // Looked up for t itself, so daylight saving counts: Los Angeles gives -25200 for 1688256000
    // but -28800 for 1700000000. The library loads its database on first use, so this call has to
    // stay inside the try.
    return date::locate_zone(zone)->get_info(t).offset;
  } catch (const std::exception&) {  // no such zone, or no database at all
    return std::nullopt;
  }
}

// Asks the C library instead of the date library, so it can still answer when zoneOffset found no
// database. If localtime_r fails, the time is shown as UTC.
std::chrono::seconds localOffset(std::chrono::sys_seconds t) {
  const std::time_t seconds = t.time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

namespace internal {

Values Normalized(const Stamp& stamp) {
  Values values;
  for (const Field& field : kFields) {
    const char* raw = stamp.*field.raw;
    // The null check comes first because building a string_view from a null pointer is undefined.
    const std::string_view trimmed = platform::text::TrimSpace(raw == nullptr ? "" : raw);
    // Tested after trimming, so a value of nothing but blanks also takes its fallback. The
    // assignment copies the text; values keeps no pointer into stamp.
    values.*field.value = trimmed.empty() ? field.fallback : trimmed;
  }
  return values;
}

std::string FormatInZone(std::chrono::sys_seconds t, std::string_view zone) {
  return formatAtOffset(t, zoneOffset(t, zone).value_or(localOffset(t)));
}

}  // namespace internal

void Init() { Stamped(); }

const Values& Stamped() {
  // The language guarantees that a local static is initialised once, even when several threads
  // arrive together; the later ones wait for it.
  static const Values values = internal::Normalized(internal::kLinkStamp);
  return values;
}

const Toolchain& Compiled() {
  // The order follows the declaration of Toolchain, with label last. All five are string_views, so
  // swapped entries would still compile.
  static constexpr Toolchain kToolchain{kCompiler, kCompilerVersion, kOS, kArch, kCompilerLabel};
  return kToolchain;
}

std::chrono::sys_seconds Time(const Values& values) {
  return std::chrono::sys_seconds(std::chrono::seconds(decimalOrZero(values.buildTimestamp)));
}

std::string TimePST(const Values& values) {
  // The zone name covers standard and daylight time, so summer builds show -0700.
  return internal::FormatInZone(Time(values), "America/Los_Angeles");
}

int64_t CL(const Values& values) { return decimalOrZero(values.changelist); }

int64_t BaselineCL(const Values& values) { return decimalOrZero(values.baselineChangelist); }

std::string_view ClientStatus(const Values& values) {
  // Compares text, not numbers: "10" is unknown, and " 0 " matches only once Normalized has
  // trimmed it.
  if (values.clientState == "0") return "modified";
  if (values.clientState == "1") return "mint";
  return "unknown";
}

platform::Result<NolbInfo> NOLB(const Values& values) {
  if (values.workspaceSnapshot == "unknown") {
    return platform::Error::New("no NOLB information available");
  }
  return NolbInfo{values.workspaceSnapshot};
}

std::string ClientInfo(const Values& values) {
  // Brings its own leading blank, as baseline brings a trailing one, so a missing clause leaves no
  // double blank.
  const std::string workspace = NOLB(values).ok()
                                    ? Sprintf(" in Nolb workspace %s at snapshot %s",
                                              values.workspaceName, values.workspaceSnapshot)
                                    : "";
  // Compares the parsed numbers: "12x" and "+-1" both read as 0 and give no clause, while "12"
  // against an empty baseline gives "with baseline 0 ".
  const std::string baseline =
      BaselineCL(values) == CL(values) ? "" : Sprintf("with baseline %d ", BaselineCL(values));
  return Sprintf("changelist %d %sin a %s client based on %s%s", CL(values), baseline,
                 ClientStatus(values), values.depotPath, workspace);
}

std::string Summary(std::string_view prefix, const Values& values) {
  const Toolchain& toolchain = Compiled();
  std::string text = Sprintf("%vBuilt on %s (%d)\n", prefix, TimePST(values),
                             Time(values).time_since_epoch().count());
  text += Sprintf("%v at %s\n", prefix, values.buildLocation);
  text += Sprintf("%v as %s\n", prefix, values.buildTarget);
  text += Sprintf("%v with %s %s for %s/%s\n", prefix, toolchain.compiler, toolchain.version,
                  toolchain.os, toolchain.arch);
  text += Sprintf("%v from %s\n", prefix, ClientInfo(values));
  // The only optional line: the summary has eleven lines without a label and twelve with one.
  if (!values.buildLabel.empty()) text += Sprintf("%vBuild label: %s\n", prefix, values.buildLabel);
  text += Sprintf("%vBuild tool: %s\n", prefix, values.buildTool);
  text += Sprintf("%vBuild target: %s\n", prefix, values.buildTarget);
  text += Sprintf("%vBuild id: %s\n", prefix, values.buildID);
  text += Sprintf("%vBuilt with %s experiments: %s\n", prefix, toolchain.label,
                  values.toolchainExperiments);
  text += Sprintf("%vBuilt with PGO profile: %s\n", prefix, values.pgoProfile);
  text += Sprintf("%vBuilt with protobuf overrides: %s\n", prefix, values.protoOverrides);
  return text;
}

}  // namespace tavrel::base::build

// The start-up of the base logging library, in its fixed order: the file settings and the
// version flag, the exit-flush signals and Fatalf as the debug-fatal hook, the host and user
// names, the standard-error and file sinks with the file sink's flush thread and flusher, the
// verbosity and threshold settings from the environment, silent_init and the init function, and
// last the exit function, which runs the exit flush at every exit of the process.
//
// A bad TAVREL_MAX_LOG_MB, TAVREL_LOGTOSTDERR or TAVREL_ALSOLOGTOSTDERR ends the process with
// status 2 ("log: error parsing ..."), a bad TAVREL_STDERRTHRESHOLD with status 1 after a FATAL
// line. Runs on the start-up thread; idempotent.
#ifndef TAVREL_BASE_LOG_START_UP_H_
#define TAVREL_BASE_LOG_START_UP_H_

namespace tavrel::base::log {

// Runs the packages' start-ups this one uses, then its own steps, once.
void StartUp();

}  // namespace tavrel::base::log

#endif  // TAVREL_BASE_LOG_START_UP_H_

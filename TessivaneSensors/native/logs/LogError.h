#pragma once

// The one road by which a component reports a failure it handles itself instead of throwing.
//
// `logError` is cheap and returns at once: it stamps the time, settles the diagnostic context
// (the argument, else the running task's), counts the report in flight and starts a detached
// background task. That task writes one system log line, appends one row to the diagnostics
// log `NativeLogs::shared()`, and, when the configuration names a usable service address,
// posts one error report to its path "client-error" (one attempt, bounded to 30 seconds from
// start to the reply's last byte; a failed send is logged and
// recorded under the location "logError.send"; at most 32 uploads run at once and a report
// beyond them is not sent, see `droppedErrorUploads`). It always ends by counting the report
// done. No step waits for a thread of the shared pool, so any burst of reports drains.
//
// Secrets never travel: session identifiers, tokens, passwords and the credentials, query and
// fragment of addresses are redacted from the error, its data and the server's reply before
// anything is written or sent.
//
// Observing reports in tests: capture the system log (`SystemLog::Capture`), wait on the
// returned handle (or `NativeErrorDelivery::shared().wait(seconds)`), then read the rows with
// `NativeLogs::shared().currentEntries()`. A test that must not reach the network passes a
// configuration without `apiUrl`, or sets one with `setClientConfig`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

struct NativeErrorOutput {
    /// While true the reporting road writes its system log lines.
    static constexpr bool systemLoggingEnabled = true;
};

/// Reports `error` (see above). The handle lets a caller wait for the background work; every
/// caller in the program drops it.
TaskHandle logError(const NativeError& error, std::string_view location, std::string_view filename,
                    std::optional<NativeDiagnosticContext> context = std::nullopt,
                    std::optional<std::map<std::string, std::string>> data = std::nullopt,
                    std::optional<NativeClientConfig> configuration = std::nullopt, bool recordInMemory = true);

/// Records one information row ("level" "info") in the diagnostics log from a detached task:
/// no system log line, no upload, not counted as a report in flight.
TaskHandle logInfo(std::string_view message, std::string_view location, std::string_view filename,
                   std::optional<std::map<std::string, std::string>> data = std::nullopt);

/// How many reports were not uploaded because the most uploads that may run at once (32) were
/// already running; such a report keeps its system log line and diagnostics row, and the first
/// drop of the process is itself reported once at "logError.send".
std::uint64_t droppedErrorUploads();

/// Replaces the 30-second limit of a whole upload (an empty value restores it); uploads already
/// running keep the limit they started with. Tests.
void setErrorUploadTimeLimit(std::optional<double> seconds);

/// Replaces the function told of each error report right before it is posted, with the address
/// it goes to, the report's location and its (redacted) message; it is called on the reporting
/// task's thread, and must not block. The command-line tools set one that says so on standard
/// error, so that nothing leaves the machine unannounced; an empty function (the default) is
/// told nothing.
void setErrorReportSendObserver(std::function<void(const Url&, std::string_view, std::string_view)> observer);

/// Replaces the reader of the stored website session that reports carry (by default the text
/// "sessionId" of the standard user defaults; `startSettingsReporting` installs one that reads it
/// through the settings store); an empty function restores the default.
void setStoredSessionIdReader(std::function<std::optional<std::string>()> reader);

}  // namespace TessivaneSensors

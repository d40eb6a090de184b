// tessivane-tracking: drives the usage-tracking client end to end from a shell, as an
// application built on the shared layer would.
//
//   tessivane-tracking --service URL [--session ID] --seconds N
//
// The service address URL is https, or http to 127.0.0.1 on port 20081, 3001 or 3002. The
// settings live in memory: "sessionId" holds ID when given. The program starts tracking (the
// first page goes out at once), changes to the page "demo" (section "intro") after 1 second,
// records the action "demo-action" three times in a burst after 2 seconds (data {"step":1} to
// {"step":3}, so that one request carries several lines), and closes the
// application after N seconds; closing sends the "unload" action once the service has
// acknowledged a page. It then waits up to 5 seconds for requests still under way and prints
// one JSON line: {"acknowledged":<requests the service acknowledged>,"queued":<lines still
// waiting>,"requests":<requests made, whether or not they reached the service>}. A request is
// acknowledged by a status 2xx, and a page line's request only when the reply also gives the page
// its identifier.
//
// Exit status: 0 when every line reached the service; 1, with the reason on standard error, when
// the service acknowledged no request or lines were still waiting at the end; 2 for a bad command
// line. Without a usable session identifier nothing is sent. With one, every request carries its
// lines whether or not the service takes them: the first page line (the session identifier, the
// time zone, the locale and preferred languages, the platform and a 32-hex page identifier) goes
// out at once, and a service that refuses it, or cannot be reached, gets it again every 3 to 4.5
// seconds until the run ends. The reason names what the requests that were not acknowledged
// met: the service's status, a reply without the page's identifier, the failure to reach it (a
// host that could not be found, a connection refused), or no reply by the end of the run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/prefs/MemoryPreferences.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;

namespace {

using namespace ToolCommandLine;

constexpr std::string_view usage =
    "usage: tessivane-tracking --service URL --session ID --seconds N\n"
    "\n"
    "A short usage-tracking run against the tracking service at URL (https, or http to 127.0.0.1\n"
    "on port 20081, 3001 or 3002): the first page, a page change after 1 s, three actions after\n"
    "2 s and the unload notice when the run closes after N seconds. Prints\n"
    "{\"acknowledged\":<requests acknowledged>,\"queued\":<lines still waiting>,\n"
    "\"requests\":<requests made, whether or not they reached the service>}.\n"
    "\n"
    "  --service URL    the tracking service\n"
    "  --session ID     the website session the lines belong to (without one nothing is sent)\n"
    "  --seconds N      how long the run lasts (more than 0, at most 86400)\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "Lines leave in batches 3 to 4.5 s after they are recorded: a run shorter than 8 s may end\n"
    "with the actions' lines still waiting.\n"
    "\n"
    "Exit status: 0 when every line was delivered, 1 when no request was acknowledged (the\n"
    "reason names what the requests met) or some lines were left (the reason names the batch\n"
    "timer when nothing else held them), 2 for a bad command line.\n";

/// Why lines wait at the end of a run that met no failure.
const std::string batchWait =
    "the batch timer still held them (lines leave 3 to 4.5 s after they are recorded, and the actions are "
    "recorded 2 s into the run): a run of --seconds 8 or more leaves them time";

struct Options {
    Url service;
    std::optional<std::string> session;
    double seconds = 0;
};

Options parse(const std::vector<std::string>& arguments) {
    std::optional<Url> service;
    std::optional<std::string> session;
    std::optional<double> seconds;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (isHelp(name)) throw HelpRequested{};
        if (name != "--service" && name != "--session" && name != "--seconds")
            throw UsageError("unknown argument '" + name + "'");
        if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
        const std::string& value = arguments[++i];
        if (name == "--service") {
            service = serviceAddress(name, value);
        } else if (name == "--session") {
            session = value;
        } else {
            seconds = number<double>(name, value, 0, 86400);
            if (*seconds <= 0) throw UsageError("--seconds needs more than 0 seconds");
        }
    }
    if (!service) throw UsageError("--service URL is required");
    if (!seconds) throw UsageError("--seconds N is required");
    return Options{*service, session, *seconds};
}

/// Seconds as given on the command line ("1", "2.5").
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

/// Runs `job` on the main run loop after `seconds`.
void after(double seconds, std::function<void()> job) {
    Application::shared().clock().after(seconds, [job = std::move(job)] { MainExecutor::shared().post(job); });
}

class Demonstration final : public Application::Delegate {
public:
    explicit Demonstration(double seconds) : seconds_(seconds) {}

    void applicationDidFinishLaunching(Application&) override {
        Ostrel::initOstrel();
        after(1, [] { Ostrel::pagechange("demo", "intro"); });
        after(2, [] {
            for (int step = 1; step <= 3; ++step)
                Ostrel::trackOstrelAction("demo-action", NativeAIValue::object({{"step", NativeAIValue::integer(step)}}));
        });
        after(seconds_, [] { Application::shared().terminate(); });
    }

private:
    double seconds_;
};

/// What the run's deliveries came to, as the tracking state tells its observer: the requests
/// made, those that ended, those the service acknowledged (status 2xx, and a page's identifier
/// for a page line), and what the others met, each cause once, in the order met. Told from the
/// exchanges' threads as well as the main thread.
struct Deliveries {
    std::mutex mutex;
    std::int64_t sent = 0;
    std::int64_t ended = 0;
    std::int64_t acknowledged = 0;
    std::vector<std::string> causes;

    /// The causes met, for a line of standard error: ": a; b", or "" when none.
    std::string causesText() const {
        std::string text;
        for (const std::string& cause : causes) text += (text.empty() ? ": " : "; ") + cause;
        return text;
    }

    static Ostrel::DeliveryObserver observer(const std::shared_ptr<Deliveries>& deliveries) {
        return {.started =
                    [deliveries] {
                        std::lock_guard lock(deliveries->mutex);
                        ++deliveries->sent;
                    },
                .ended = [deliveries](const Ostrel::DeliveryEnd& end) { deliveries->record(end); }};
    }

    void record(const Ostrel::DeliveryEnd& end) {
        std::string cause;
        if (end.withoutPageId) {
            cause = "it answered a page line with HTTP status " + std::to_string(*end.status) +
                    " but without the page's identifier (a reply starting \"p:\"), so the page's lines were kept";
        } else if (end.status) {
            cause = "it answered with HTTP status " + std::to_string(*end.status);
        } else {
            try {
                std::rethrow_exception(end.failure);
            } catch (const std::exception& error) {
                cause = describe(error);
            }
        }
        std::lock_guard lock(mutex);
        ++ended;
        if (end.status && *end.status >= 200 && *end.status <= 299 && !end.withoutPageId)
            ++acknowledged;
        else if (std::find(causes.begin(), causes.end(), cause) == causes.end())
            causes.push_back(std::move(cause));
    }
};

int track(std::vector<std::string>& arguments) {
    const Options options = parse(arguments);
    modifyClientConfig([&](NativeClientConfig& config) { config.apiUrl = options.service; });
    auto settings = std::make_shared<MemoryPreferences>();
    if (options.session) settings->set(PropertyList(*options.session), "sessionId");
    Ostrel::setDefaults(settings);
    const auto deliveries = std::make_shared<Deliveries>();
    Ostrel::setDeliveryObserver(Deliveries::observer(deliveries));

    Application::shared().setDelegate(std::make_shared<Demonstration>(options.seconds));
    Application::shared().run();

    // The unload notice leaves as the application closes: give it a moment to arrive.
    Ostrel::waitForDeliveries(5);
    const std::size_t queued = Ostrel::waitingLineCount();
    std::lock_guard lock(deliveries->mutex);  // an exchange still under way may yet end
    std::cout << "{\"acknowledged\":" << deliveries->acknowledged << ",\"queued\":" << queued
              << ",\"requests\":" << deliveries->sent << "}" << std::endl;
    // A request still under way after the run and the moment given to it had no reply in time.
    if (deliveries->ended < deliveries->sent)
        deliveries->causes.push_back(std::to_string(deliveries->sent - deliveries->ended) +
                                     " request(s) had no reply by the end of the run (" + secondsText(options.seconds) +
                                     " s, and 5 s more for the last requests)");
    if (deliveries->acknowledged == 0) {
        if (!options.session) throw Failure("nothing was sent: tracking waits for a session identifier (--session ID)");
        if (!Ostrel::hasUsableSession())
            throw Failure("nothing was sent: the session identifier cannot stand in a tracking line");
        throw Failure("the service at " + options.service.redactedString() + " acknowledged none of the " +
                      std::to_string(deliveries->sent) + " requests made" + deliveries->causesText());
    }
    if (queued != 0) {
        // With no failure met, the lines were only waiting for their batch.
        const std::string why = deliveries->causes.empty() ? ": " + batchWait : deliveries->causesText();
        throw Failure(std::to_string(queued) + " lines were still waiting to be sent when the run ended" + why);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors("tessivane-tracking");
    return run({"tessivane-tracking", usage, describe}, argc, argv, track);
}

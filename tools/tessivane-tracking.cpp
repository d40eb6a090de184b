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
// one JSON line: {"queued":<lines still waiting>,"requests":<round trips recorded>}.
//
// Exit status: 0, or 2 for a bad command line.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/prefs/MemoryPreferences.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

using namespace TessivaneSensors;

namespace {

struct Options {
    Url service;
    std::optional<std::string> session;
    double seconds = 0;
};

std::optional<Options> parse(int argc, char** argv) {
    std::optional<Url> service;
    std::optional<std::string> session;
    std::optional<double> seconds;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--service") {
            service = Url::parse(value);
            if (!service || !NativeClientConfig::allowsTransport(*service)) return std::nullopt;
        } else if (name == "--session") {
            session = value;
        } else if (name == "--seconds") {
            double parsed = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (error != std::errc() || end != value.data() + value.size() || !(parsed > 0) || parsed > 86400)
                return std::nullopt;
            seconds = parsed;
        } else {
            return std::nullopt;
        }
    }
    if (!service || !seconds) return std::nullopt;
    return Options{*service, session, *seconds};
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

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: tessivane-tracking --service URL [--session ID] --seconds N\n";
        return 2;
    }
    modifyClientConfig([&](NativeClientConfig& config) { config.apiUrl = options->service; });
    auto settings = std::make_shared<MemoryPreferences>();
    if (options->session) settings->set(PropertyList(*options->session), "sessionId");
    Ostrel::setDefaults(settings);

    Application::shared().setDelegate(std::make_shared<Demonstration>(options->seconds));
    Application::shared().run();

    // The unload notice leaves as the application closes: give it a moment to arrive.
    OstrelInternal::waitForExchanges(5);
    const auto& state = OstrelInternal::state();
    std::cout << "{\"queued\":" << state.waiting.size() << ",\"requests\":" << state.timing.numRequests << "}"
              << std::endl;
    return 0;
}

// The updater thread against a local HTTPS update host: what the tray item,
// the web UI's status and the dialogs show through checks and installs.

#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/dialogs.hpp"
#include "framework/tests/updater_test_support.hpp"
#include "framework/tray.hpp"
#include "framework/updater.hpp"
#include "shell/services.hpp"
#include "shell/tests/shell_test_app.hpp"
#include "shell/ui_state.hpp"

namespace zentrel_desktop {
namespace {

using namespace std::chrono_literals;
using namespace zd_updater_testing;
namespace core = zentrel_desktop_core;

// The rig's endpoint setting, the canned replies, the holds and the request counts all use this
// one path, so changing it here keeps them in step.
constexpr const char* kManifest = "/zentrel/latest.json";

// What a dialog showed, cut down to the fields the tests compare. The defaulted equality takes
// has_cancel in too, so an expected value written with only a title and a message also demands
// that the dialog had no cancel button.
struct Shown {
  std::string title;
  std::string message;
  bool has_cancel = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// Stands in for the real dialogs and keeps what the updater thread asks to show. The updater
// thread writes while the test thread polls, so the list is touched only under the mutex.
class RecordingDialogs final : public framework::Dialogs {
 public:
  // A call here fails the test; the returned value is there only to let the caller go on.
  bool blocking_show(framework::MessageDialog /*dialog*/) override {
    ADD_FAILURE() << "the updater never waits for an answer";
    return true;
  }
  // The answer callback is dropped without being called, so nothing in the updater that hangs on
  // an answer to a dialog will run in these tests.
  void show(framework::MessageDialog dialog, std::function<void(bool)> /*on_answer*/) override {
    std::scoped_lock lock(mutex_);
    shown_.push_back({dialog.title, dialog.message, dialog.cancel_label.has_value()});
  }
  // Returns a copy made under the lock, so a test can index into it while the updater thread adds
  // more.
  std::vector<Shown> shown() const {
    std::scoped_lock lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// The application state that setup and the tray give the updater, with the
// update host's CA trusted and the updater thread running the loop.
class UpdaterRig {
 public:
  // Sets the current version to 0.30.0, which makes the 0.31.0 that the tests offer an update. The
  // menu item goes into the UI state as a copy, and the rig reads its own one: both stand for the
  // same item, so text set through the UI state shows up in item_text.
  UpdaterRig() {
    auto app = test_app_.handle();
    nlohmann::json settings = {{"endpoints", {server.url(kManifest)}},
                               {"pubkey", key.public_file()},
                               {"windows", {{"installMode", "passive"}}}};
    facility_ = std::make_shared<framework::UpdaterFacility>(
        framework::UpdaterFacility{.current_version = base::SemVer::parse("0.30.0").value(),
                                   .settings = settings,
                                   .extra_root_pem = server.ca_pem()});
    item_ =
        framework::MenuItem::create({.id = "update", .text = "Check for updates\u2026"}).value();
    ui->update_items.with(
        [&](std::vector<framework::MenuItem>& items) { items.push_back(*item_); });
  }
  // The order matters. Dropping the sender closes the channel, which lets the loop end; releasing
  // the server frees a request that a failed test may have left held; only then can the join
  // return. A rig that was not started has no thread to join.
  ~UpdaterRig() {
    sender_.reset();
    server.release();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  UpdaterRig(const UpdaterRig&) = delete;
  UpdaterRig& operator=(const UpdaterRig&) = delete;

  // The loop makes an automatic check as it starts, so offers and holds must be in place before
  // this call. With the default wake-up of an hour, further work comes only from events a test
  // sends.
  void start(std::chrono::steady_clock::duration wake_up = std::chrono::hours(1)) {
    auto [tx, rx] = base::make_channel<UpdateEvent>();
    // The local tx goes away when start returns, which leaves sender_ as the one sender the
    // destructor has to drop.
    sender_ = tx;
    thread_ = std::thread([context = context(), rx = std::move(rx), wake_up]() mutable {
      run_updater_loop(std::move(context), std::move(rx), wake_up);
    });
  }
  // Needs start to have been called, since sender_ is empty before that. A failed assertion leaves
  // only this helper, not the calling test.
  void send(UpdateEvent event) { ASSERT_TRUE(sender_->send(std::move(event))); }

  // The context shares the rig's UI state, shutdown flag and dialogs by pointer, so a flag stored
  // by the test is seen by the code under test.
  UpdaterContext context() const {
    return UpdaterContext{.app = test_app_.handle(),
                          .ui = ui,
                          .shutdown = shutdown,
                          .dialogs = dialogs,
                          .facility = facility_,
                          .stop_controller = {}};
  }

  // Replaces the manifest and the package together. Without a signature argument the package is
  // signed with the rig's key and verifies; a signature made over other bytes gives an offer that
  // is found by a check but fails when installed.
  void offer(const std::string& version, const std::string& package,
             const std::optional<std::string>& signature = std::nullopt) {
    nlohmann::json manifest = {
        {"version", version},
        {"platforms",
         {{"windows-x86_64-nsis",
           {{"url", server.url("/pkg")},
            {"signature", signature.value_or(key.signature_file(package))}}}}}};
    server.set(kManifest, reply(200, manifest.dump()));
    server.set("/pkg", reply(200, package, "application/octet-stream"));
  }

  std::string item_text() const { return item_->text(); }
  bool item_enabled() const { return item_->enabled(); }
  std::string status() const { return core::to_json(ui->update.get()); }
  // Polls, because the text is set on the updater thread some time after the event that causes it.
  bool item_reads(const std::string& text) const {
    return eventually([&] { return item_text() == text; });
  }

  UpdateServer server;
  SigningKey key = SigningKey::generate();
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  SharedUiState ui = std::make_shared<UiState>();
  ShutdownFlag shutdown = std::make_shared<std::atomic<bool>>(false);

 private:
  test_support::TestApp test_app_;
  std::shared_ptr<framework::UpdaterFacility> facility_;
  std::optional<framework::MenuItem> item_;
  std::optional<UpdaterSender> sender_;
  std::thread thread_;
};

const Shown kAvailableDialog{
    "Update available",
    "Zentrel v0.31.0 is available. Use the update banner in the Zentrel window to install it."};

TEST(UpdaterLoop, AUserCheckDuringTheAutomaticOneRunsAfterItAndOpensItsDialog) {
  UpdaterRig rig;
  rig.offer("0.31.0", "pkg");
  // Held before the start, or the automatic check could finish before the test looks at the state
  // in between.
  rig.server.hold(kManifest);
  rig.start();
  ASSERT_TRUE(rig.server.wait_held());
  EXPECT_EQ(rig.item_text(), "Checking for updates\u2026");
  EXPECT_FALSE(rig.item_enabled());
  // A running check shows in the tray item only; the web UI's status stays null.
  EXPECT_EQ(rig.status(), "null");

  rig.send(core::update_event::Check{.user = true});
  rig.server.release();
  ASSERT_TRUE(eventually([&] { return !rig.dialogs->shown().empty(); }));
  // One request from the automatic check and one from the user's, which was queued rather than
  // merged or dropped. The single dialog belongs to the second.
  EXPECT_EQ(rig.server.count(kManifest), 2);
  EXPECT_EQ(rig.dialogs->shown(), std::vector<Shown>{kAvailableDialog});
  EXPECT_EQ(rig.item_text(), "Update available \u2014 v0.31.0");
  EXPECT_TRUE(rig.item_enabled());
  EXPECT_EQ(rig.status(), R"({"state":"available","version":"0.31.0"})");
}

TEST(UpdaterLoop, UserChecksOpenTheirDialogsAndAFailedCheckKeepsTheOffer) {
  UpdaterRig rig;
  rig.offer("0.31.0", "pkg");
  rig.start();
  ASSERT_TRUE(rig.item_reads("Update available \u2014 v0.31.0"));
  EXPECT_TRUE(rig.dialogs->shown().empty()) << "an automatic check opens no dialog";

  // A failed check opens its dialog but leaves the earlier offer standing in both the item and the
  // status.
  rig.server.set(kManifest, reply(500, "{}"));
  rig.send(core::update_event::Check{.user = true});
  ASSERT_TRUE(eventually([&] { return rig.dialogs->shown().size() == 1; }));
  EXPECT_EQ(rig.dialogs->shown()[0],
            (Shown{"Update check failed",
                   "Couldn't check for updates: the update endpoint answered with status 500"}));
  EXPECT_EQ(rig.item_text(), "Update available \u2014 v0.31.0");
  EXPECT_EQ(rig.status(), R"({"state":"available","version":"0.31.0"})");

  // Status 204 is the host's answer for no update. Unlike the error above it withdraws the offer,
  // so the item and the status go back to idle.
  rig.server.set(kManifest, reply(204));
  rig.send(core::update_event::Check{.user = true});
  ASSERT_TRUE(eventually([&] { return rig.dialogs->shown().size() == 2; }));
  EXPECT_EQ(rig.dialogs->shown()[1], (Shown{"Up to date", "You're up to date (v0.30.0)"}));
  EXPECT_EQ(rig.item_text(), "Check for updates\u2026");
  EXPECT_TRUE(rig.item_enabled());
  EXPECT_EQ(rig.status(), "null");
}

TEST(UpdaterLoop, AnInstallWhoseReCheckFindsNothingReturnsToIdleQuietly) {
  UpdaterRig rig;
  rig.offer("0.31.0", "pkg");
  rig.start();
  ASSERT_TRUE(rig.item_reads("Update available \u2014 v0.31.0"));

  rig.server.set(kManifest, reply(204));
  rig.send(core::update_event::Install{});
  // The automatic check made the first request and the install makes the second, because it asks
  // for the manifest again before it downloads. With nothing offered any more, the package is not
  // fetched.
  ASSERT_TRUE(eventually([&] { return rig.server.count(kManifest) == 2; }));
  ASSERT_TRUE(rig.item_reads("Check for updates\u2026"));
  EXPECT_EQ(rig.status(), "null");
  EXPECT_EQ(rig.server.count("/pkg"), 0);
  EXPECT_TRUE(rig.dialogs->shown().empty());
}

TEST(UpdaterLoop, AFailedInstallIsShownAndATrayClickThenChecksInsteadOfInstalling) {
  UpdaterRig rig;
  // The signature covers different bytes than "pkg", so the check succeeds and the install fails
  // only after the download.
  rig.offer("0.31.0", "pkg", rig.key.signature_file("another package"));
  rig.start();
  ASSERT_TRUE(rig.item_reads("Update available \u2014 v0.31.0"));

  // Holding the package stops the install in mid-download, where the text and status of that state
  // can be read.
  rig.server.hold("/pkg");
  rig.send(core::update_event::Install{});
  ASSERT_TRUE(rig.server.wait_held());
  EXPECT_EQ(rig.item_text(), "Downloading v0.31.0\u2026");
  EXPECT_FALSE(rig.item_enabled());
  EXPECT_EQ(rig.status(), R"({"state":"installing"})");
  rig.server.release();

  ASSERT_TRUE(eventually([&] { return rig.dialogs->shown().size() == 1; }));
  const auto failed = rig.dialogs->shown()[0];
  EXPECT_EQ(failed.title, "Update failed");
  EXPECT_EQ(failed.message, "Update failed: the update package does not match its signature");
  EXPECT_FALSE(failed.has_cancel);
  EXPECT_EQ(rig.item_text(), "Update to v0.31.0 failed \u2014 retry");
  EXPECT_TRUE(rig.item_enabled());
  EXPECT_EQ(rig.status(), R"({"state":"failed","version":"0.31.0"})");

  rig.send(core::update_event::Check{.user = true});
  ASSERT_TRUE(eventually([&] { return rig.dialogs->shown().size() == 2; }));
  EXPECT_EQ(rig.dialogs->shown()[1], kAvailableDialog);
  // The count stays at the one download of the failed install: the click led to a new check and
  // its dialog, not to a second install.
  EXPECT_EQ(rig.server.count("/pkg"), 1);
  EXPECT_EQ(rig.item_text(), "Update available \u2014 v0.31.0");
}

TEST(UpdaterLoop, AWakeUpBeforeADayHasPassedChecksNothing) {
  UpdaterRig rig;
  rig.offer("0.31.0", "pkg");
  rig.start(10ms);
  // Waits out the automatic check made at the start, which is the one request counted below.
  ASSERT_TRUE(rig.item_reads("Update available \u2014 v0.31.0"));
  // Some dozens of wake-ups, none of them due.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.server.count(kManifest), 1);
  EXPECT_EQ(rig.item_text(), "Update available \u2014 v0.31.0");
}

TEST(UpdaterLoop, NothingIsPublishedOnceShutdownHasBegun) {
  UpdaterRig rig;
  // The loop is not started here: states are published on the test's own thread, so the results
  // can be read at once without polling.
  const auto context = rig.context();
  publish_update_state(context, core::update_state::Available{"0.31.0"});
  EXPECT_EQ(rig.item_text(), "Update available \u2014 v0.31.0");

  publish_update_state(context, core::update_state::Failed{"0.31.0"});
  EXPECT_EQ(rig.item_text(), "Update to v0.31.0 failed \u2014 retry");

  // From here on publishing changes nothing, so both the item and the status keep the failed state
  // instead of going idle.
  rig.shutdown->store(true);
  publish_update_state(context, core::update_state::Idle{});
  EXPECT_EQ(rig.item_text(), "Update to v0.31.0 failed \u2014 retry");
  EXPECT_EQ(rig.status(), R"({"state":"failed","version":"0.31.0"})");
}

TEST(Updater, WithoutTheFacilityAChecksFailsWithAText) {
  test_support::TestApp app;
  const UpdaterContext context{.app = app.handle(),
                               .ui = std::make_shared<UiState>(),
                               .shutdown = std::make_shared<std::atomic<bool>>(false),
                               .dialogs = nullptr,
                               .facility = nullptr,
                               .stop_controller = {}};
  // Kept in a named variable because get_if returns pointers into it. The missing facility comes
  // back as an ordinary check result holding an error, not as an exception.
  const auto event = check_for_update(context);
  const auto* result = std::get_if<core::update_event::CheckResult>(&event);
  ASSERT_NE(result, nullptr);
  const auto* error = std::get_if<core::check_result::Error>(&result->outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->error.empty());
}

TEST(Updater, AnUnstampedBuildOpensNoUpdaterChannel) {
  EXPECT_FALSE(open_updater_channel().has_value());
}

}  // namespace
}  // namespace zentrel_desktop

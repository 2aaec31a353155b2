// File-system faults under the program's own commands: each failing call of a
// marking shows the error box and one line on standard error, keeps the window
// going, and the next marking stores everything shown.
#include <sqlite3.h>

#include <iostream>

#include "app_fixture.h"
#include "fault_vfs.h"

namespace quorvel::testing_support {
namespace {

using test_support::FAULT_CALLS;
using test_support::FaultCall;
using test_support::FaultVfs;

class FaultAppTest : public AppTest {
  protected:
    static void SetUpTestSuite() { FaultVfs::install(); }

    void SetUp() override {
        AppTest::SetUp();
        // Thousands of syncs: memory-backed where the machine has it.
        setenv("LOCALAPPDATA", memory_dir.path().c_str(), 1);
    }
    void TearDown() override {
        FaultVfs::disarm();
        AppTest::TearDown();
    }

    // Every record shown is stored, and nothing else.
    void expect_stored_as_shown() {
        const AnnotationMap stored = app->db->load_annotations(app->current_session_id);
        EXPECT_EQ(stored.size(), app->annotations.size());
        for (const auto& [key, a] : app->annotations) {
            ASSERT_TRUE(stored.contains(key)) << key;
            EXPECT_EQ(*stored.find(key), a) << key;
        }
    }

    test_support::TempDir memory_dir{test_support::memory_temp_base()};
};

TEST_F(FaultAppTest, EveryFailingCallOfAMarkingIsShownAndTheNextMarkingStoresAll) {
    // Items whose centres find them (positions 5 to 12, where no zones meet).
    std::vector<std::string> keys;
    for (const ItemRef& item : all_items()) {
        if (item.position >= 5 && item.position <= 12) {
            keys.push_back(item_key(item));
        }
    }
    start(100);
    // The calls of one marking when nothing fails.
    FaultVfs::disarm();
    click("upper_tooth_8");
    ASSERT_EQ(app->status_var(), "U8: added (Permanent). Auto-saved.");
    std::array<int, FAULT_CALLS.size()> calls{};
    for (FaultCall call : FAULT_CALLS) {
        calls[static_cast<std::size_t>(call)] = FaultVfs::count(call);
    }

    const struct {
        FaultCall call;
        int result;
    } faults[] = {{FaultCall::write, SQLITE_FULL},
                  {FaultCall::write, SQLITE_IOERR_WRITE},
                  {FaultCall::sync, SQLITE_IOERR_FSYNC},
                  {FaultCall::lock, SQLITE_BUSY},
                  {FaultCall::lock, SQLITE_IOERR_LOCK}};
    int injected = 0;
    int shown = 0;
    int item = 0;
    for (const auto& fault : faults) {
        for (int n = 1; n <= calls[static_cast<std::size_t>(fault.call)]; ++n) {
            SCOPED_TRACE(std::string(fault_call_name(fault.call)) + " #" + std::to_string(n) +
                         " fails with " + sqlite3_errstr(fault.result));
            // Mark one item, then the next: every press changes the chart.
            const std::string& key = keys[static_cast<std::size_t>(item++) % keys.size()];
            const Annotation* before = app->annotations.find(key);
            const Qt::MouseButton button = before ? Qt::RightButton : Qt::LeftButton;
            if (parse_item_key(key)->kind == ItemKind::space && button == Qt::LeftButton) {
                app->space_mode_button->click();
            } else {
                app->tooth_mode_button->click();
            }
            const std::size_t boxes = script.boxes().size();
            const std::string status = app->status_var();

            FaultVfs::arm(fault.call, n, fault.result);
            ::testing::internal::CaptureStderr();
            click(key, button);
            const std::string err = ::testing::internal::GetCapturedStderr();
            const bool fired = FaultVfs::fired();
            FaultVfs::disarm();
            if (!fired) {
                continue;
            }
            ++injected;
            const bool failed = script.boxes().size() > boxes;
            if (failed) {
                ++shown;
                ASSERT_EQ(script.boxes().size(), boxes + 1);
                EXPECT_EQ(script.boxes().back().title, "Error");
                EXPECT_EQ(
                    script.boxes().back().text.rfind("The action could not be completed.\n\n", 0),
                    0u);
                EXPECT_NE(err.find("Quorvel: error: "), std::string::npos) << err;
                // Unsaved, the status line says so; a lost history row alone keeps it.
                if (app->unsaved_changes) {
                    EXPECT_EQ(app->status_var().rfind("Not saved: ", 0), 0u) << app->status_var();
                    EXPECT_NE(app->status_var(), status);
                } else {
                    EXPECT_EQ(app->status_var(), status);
                }
            } else {
                // The busy wait got over it: the marking went through.
                EXPECT_EQ(err.find("Quorvel: error: "), std::string::npos) << err;
                expect_stored_as_shown();
            }
            EXPECT_TRUE(root->isVisible());
            // The change is in memory either way.
            EXPECT_EQ(app->annotations.contains(key), button == Qt::LeftButton);
        }
        // The next marking, with the fault gone, stores what is shown.
        app->tooth_mode_button->click();
        click(item_key(all_items()[62]),
              app->annotations.contains("lower_tooth_16") ? Qt::RightButton : Qt::LeftButton);
        EXPECT_FALSE(app->unsaved_changes);
        expect_stored_as_shown();
    }
    std::cout << "faults under the program: " << injected << " injected, " << shown
              << " shown in the error box, the rest got over by the busy wait" << std::endl;
    EXPECT_GT(shown, 0);
}

}  // namespace
}  // namespace quorvel::testing_support

/*
 * Runs the JSON export and import commands against scripted dialogs and real files in the test's
 * directory. The script supplies the paths and notes the dialogs would return and records each
 * dialog shown, in order. After a command the tests compare the markings in memory, the stored
 * chart, its history and the status line. A refused import must leave all of these as they were,
 * so those tests first mark a tooth to have something that could be lost.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QPushButton>

#include <cstdint>
#include <filesystem>

#include "app_fixture.h"
#include "exchange/chart_file.h"

namespace quorvel::testing_support {
namespace {

class JsonCommandsTest : public AppTest {
  protected:
    // Files live in the fixture's directory for the test, so names need not be unique across
    // tests.
    std::string path_of(const char* name) const { return (dir / name).string(); }

    static void write(const std::string& path, const std::string& bytes) {
        test_support::write_bytes(path, bytes);
    }
    static std::string read(const std::string& path) { return test_support::read_bytes(path); }
};

// Covers the whole round trip, and the wording and order of the dialogs on the way. The note holds
// an accented letter and a character beyond the basic plane, so a slip in the text encoding would
// show as a difference from the markings taken before.
TEST_F(JsonCommandsTest, ExportThenImportIntoTheSameChartKeepsTheMarkings) {
    start();
    app->flag_boxes[1]->click();
    // One note for two clicks: the first prompt gets it, the second finds none left and counts as
    // cancelled.
    script.notes = {std::string("caf\u00e9 \U0001F600")};
    click("upper_tooth_5");
    click("lower_tooth_10");
    const AnnotationMap before = app->annotations;

    script.save_path = path_of("chart.json");
    app->export_json();
    ASSERT_FALSE(script.shown.empty());
    EXPECT_EQ(script.shown.back().kind, "save");
    EXPECT_EQ(script.shown.back().title, "Export chart as JSON");
    EXPECT_EQ(script.shown.back().text, "JSON files (*.json)");
    EXPECT_EQ(script.shown.back().initial, "json");
    EXPECT_EQ(app->status_var(), "Exported JSON to " + iso(*script.save_path));
    // Compared as whole text, so layout and key order matter as well as content.
    EXPECT_EQ(read(*script.save_path), chart_file_text("default_chart", before));

    script.open_path = script.save_path;
    app->import_json();
    // The import shows the open dialog and then the completion box, so the open dialog is the last
    // but one.
    EXPECT_EQ(script.shown[script.shown.size() - 2].kind, "open");
    EXPECT_EQ(script.shown[script.shown.size() - 2].title, "Import chart from JSON");
    EXPECT_EQ(app->annotations, before);
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).size(), 2u);
    const auto history = app->db->get_history_entries(app->current_session_id);
    // Two clicks and the import make three entries. They come newest first, so the import is at
    // index 0.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].action_label, "Imported chart from JSON");
    EXPECT_EQ(app->status_var(), "Imported 2 item(s) into chart '" + iso("default_chart") + "'.");
    EXPECT_EQ(script.boxes().back().kind, "info");
    EXPECT_EQ(script.boxes().back().title, "Import complete");
    EXPECT_EQ(script.boxes().back().text, "Chart imported and saved locally into 'default_chart'.");
}

// With no path set in the script, both file dialogs act as cancelled. Neither a box nor a new
// status line may follow.
TEST_F(JsonCommandsTest, CancelledDialogsDoNothing) {
    start();
    app->export_json();
    app->import_json();
    EXPECT_EQ(app->status_var(), "Ready. Auto-save is ON.");
    EXPECT_TRUE(script.boxes().empty());
}

// The cases go from a file that cannot be opened, through text that is not acceptable JSON, to
// valid JSON of the wrong shape. A byte order mark and a byte that is not valid UTF-8 belong to
// the second group. Each gets one error box and leaves the open chart alone.
TEST_F(JsonCommandsTest, EachImportErrorHasItsBoxAndChangesNothing) {
    const struct {
        const char* name;
        const char* bytes;  // nullptr: no file
        const char* text;   // expected box text, or its start
    } cases[] = {
        {"missing.json", nullptr, "Could not read JSON file.\n\n"},
        {"bad.json", "{\"annotations\": ", "Could not read JSON file.\n\n"},
        {"bom.json", "\xEF\xBB\xBF{\"annotations\": {}}", "Could not read JSON file.\n\n"},
        {"latin1.json", "{\"annotations\": {}, \"x\": \"caf\xE9\"}",
         "Could not read JSON file.\n\n"},
        {"array.json", "[]", "JSON file format is invalid."},
        {"noann.json", "{\"chart_name\": \"x\"}",
         "JSON does not contain a valid 'annotations' object."},
        {"annarray.json", "{\"annotations\": []}",
         "JSON does not contain a valid 'annotations' object."},
    };
    start();
    // The one marking and the one history entry that every failing import has to leave in place.
    click("upper_tooth_5");
    const AnnotationMap before = app->annotations;
    const auto id = app->current_session_id;
    const std::string status = app->status_var();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = path_of(c.name);
        // A null pointer means the file is never written, which makes the missing file case.
        if (c.bytes) {
            write(path, c.bytes);
        }
        script.open_path = path;
        // Cleared in each round, so the single box counted below belongs to this import.
        script.shown.clear();
        app->import_json();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Import failed");
        const std::string text = script.boxes()[0].text;
        // Finding the text at position 0 means the box starts with it. The parser's own
        // description, where there is one, is not pinned down.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        // An expected text that ends in a line break is only the heading, so something has to
        // follow it. The other texts are complete and skip this check.
        if (std::string(c.text).back() == '\n') {
            EXPECT_GT(text.size(), std::string(c.text).size()) << "no description";
        }
        EXPECT_EQ(app->annotations, before);
        EXPECT_EQ(app->current_session_id, id);
        EXPECT_EQ(app->status_var(), status);
    }
    // Still the click alone: a failed import leaves no history entry.
    EXPECT_EQ(app->db->get_history_entries(id).size(), 1u);
}

// Refused with the reason in the read error's box, before anything is read, and
// with no chart made for the name in the entry.
TEST_F(JsonCommandsTest, RefusedFilesAndNotesChangeNothing) {
    // Opening a pipe for reading normally waits for a writer, and none ever comes here. The file's
    // kind therefore has to be found out before a blocking open.
    const std::string fifo = path_of("x.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = path_of("large.json");
    write(large, "{\"annotations\": {}}");
    // One byte over the limit: 64 << 20 is 67,108,864, and 1 more gives the 67,108,865 named in
    // the message. Resizing spares the test from writing that much itself.
    std::filesystem::resize_file(large, (std::uintmax_t{64} << 20) + 1);
    const std::string long_note = path_of("long-note.json");
    // 65,537 is one byte over the 65,536 a note may hold. The file itself is small, so it passes
    // the size limit and is refused for its note.
    write(
        long_note,
        R"({"annotations": {"upper_tooth_3": {"item_type": "tooth", "status": "milk", "note": ")" +
            std::string(65537, 'n') + "\"}}}");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "Not a regular file (a named pipe): " + fifo},
        {"/dev/zero", "Not a regular file (a character device): /dev/zero"},
        {dir.string(), "Is a directory: " + dir.string()},
        {large,
         "File too large for a chart file (67,108,865 bytes; at most 64 MiB, 67,108,864 bytes): " +
             large},
        {long_note,
         "The note of U3 (upper_tooth_3) holds 65,537 bytes; a note may hold at most 64 KiB "
         "(65,536 bytes)"},
    };
    start();
    click("upper_tooth_5");
    const AnnotationMap before = app->annotations;
    const auto id = app->current_session_id;
    const std::string status = app->status_var();
    // A name with no chart yet. If an import created the chart before checking the file, the list
    // of sessions below would show it.
    type_chart_name("Jones");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        script.open_path = c.path;
        script.shown.clear();
        ::alarm(20);  // a wait ends the test program rather than hanging it
        app->import_json();
        ::alarm(0);
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Import failed");
        // The whole text is compared here, since these reasons are the program's own wording.
        EXPECT_EQ(script.boxes()[0].text, "Could not read JSON file.\n\n" + c.reason);
        EXPECT_EQ(app->annotations, before);
        EXPECT_EQ(app->current_session_id, id);
        EXPECT_EQ(app->status_var(), status);
    }
    EXPECT_EQ(app->db->list_sessions(), std::vector<std::string>{"default_chart"});
    EXPECT_EQ(app->db->get_history_entries(id).size(), 1u);
}

// The other side of the limit from the 65,537 byte note: 65,536 is still accepted, and the stored
// note must not be shortened.
TEST_F(JsonCommandsTest, ANoteOfExactly64KiBIsImportedWhole) {
    start();
    const std::string note(65536, 'n');
    write(
        path_of("note.json"),
        R"({"annotations": {"upper_tooth_3": {"item_type": "tooth", "status": "milk", "note": ")" +
            note + "\"}}}");
    script.open_path = path_of("note.json");
    app->import_json();
    EXPECT_EQ(app->status_var(), "Imported 1 item(s) into chart '" + iso("default_chart") + "'.");
    EXPECT_EQ(app->db->load_annotations(app->current_session_id).find("upper_tooth_3")->note, note);
}

TEST_F(JsonCommandsTest, BlankNameWarnsAfterTheFileIsRead) {
    start();
    write(path_of("ok.json"), "{\"annotations\": {}}");
    script.open_path = path_of("ok.json");
    // Two spaces count as blank, because the name is trimmed before it is used.
    type_chart_name("  ");
    app->import_json();
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0].kind, "warning");
    EXPECT_EQ(script.boxes()[0].title, "Chart name required");
    EXPECT_EQ(script.boxes()[0].text,
              "Type a chart name in the box first. The imported data will be saved into that "
              "chart.");
    // The blank name must not have become a chart of its own.
    EXPECT_EQ(app->db->list_sessions(), std::vector<std::string>{"default_chart"});
}

// An import replaces the chart's markings and does not merge with them: the tooth marked here is
// gone afterwards, from memory and from the database.
TEST_F(JsonCommandsTest, EmptyAnnotationsEmptyTheChart) {
    start();
    click("upper_tooth_5");
    write(path_of("empty.json"), "{\"annotations\": {}}");
    script.open_path = path_of("empty.json");
    app->import_json();
    EXPECT_TRUE(app->annotations.empty());
    EXPECT_TRUE(app->db->load_annotations(app->current_session_id).empty());
    EXPECT_EQ(app->status_var(), "Imported 0 item(s) into chart '" + iso("default_chart") + "'.");
}

// The name in the entry decides where the data goes; the name inside the file is ignored. The
// chart that was open before keeps its own marking.
TEST_F(JsonCommandsTest, ImportIntoANewNameCreatesAndSwitchesToIt) {
    start();
    click("upper_tooth_5");
    const auto default_id = app->current_session_id;
    // Only part of this is usable. The gum space is kept but loses its wobbly flag, and tooth 17
    // is dropped because a jaw has 16, so two items in the file give one imported.
    write(path_of("one.json"),
          R"({"chart_name": "ignored", "annotations": {"lower_space_3": {"item_type": "space",
              "status": "tooth", "wobbly": true}, "upper_tooth_17": {"item_type": "tooth",
              "status": "milk"}}})");
    script.open_path = path_of("one.json");
    type_chart_name(" Jones ");
    app->import_json();
    EXPECT_NE(app->current_session_id, default_id);
    // This call would create a chart if there were no "Jones", with a different id. Equal ids
    // prove that the spaces around the typed name were trimmed before it was stored.
    EXPECT_EQ(app->db->get_or_create_session("Jones"), app->current_session_id);
    EXPECT_EQ(app->annotations.keys(), std::vector<std::string>{"lower_space_3"});
    EXPECT_FALSE(app->annotations.find("lower_space_3")->wobbly);
    EXPECT_EQ(app->db->load_annotations(default_id).size(), 1u);
    EXPECT_EQ(app->status_var(), "Imported 1 item(s) into chart '" + iso("Jones") + "'.");
    // The new chart's history starts with the import and takes over nothing from the old chart.
    EXPECT_EQ(app->db->get_history_entries(app->current_session_id).size(), 1u);
}

TEST_F(JsonCommandsTest, ExportAfterAPreviewWritesThePreviewInKeyOrder) {
    start();
    // The click order 9, 5, lower 6 differs from the key order, so a sorted result cannot come
    // about by chance.
    click("upper_tooth_9");
    click("upper_tooth_5");
    click("lower_tooth_6");
    QWidget* window = app->show_history_window();
    auto* list = window->findChild<QAbstractItemView*>();
    // Row 0 is the newest entry, whose snapshot holds all three teeth.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == "Preview Selected")
            b->click();
    }
    EXPECT_EQ(app->annotations.keys(),
              (std::vector<std::string>{"lower_tooth_6", "upper_tooth_5", "upper_tooth_9"}));
    // Export accepts a blank name and writes it as an empty string, whereas import asks for a name
    // first.
    type_chart_name("");
    script.save_path = path_of("preview.json");
    app->export_json();
    const std::string text = read(*script.save_path);
    EXPECT_EQ(text.rfind("{\n  \"chart_name\": \"\",\n", 0), 0u) << text;
    const auto a = text.find("lower_tooth_6"), b = text.find("upper_tooth_5"),
               c = text.find("upper_tooth_9");
    EXPECT_TRUE(a < b && b < c) << text;
}

TEST_F(JsonCommandsTest, FailedExportShowsTheErrorAndKeepsTheStatusLine) {
    start();
    click("upper_tooth_5");
    const std::string status = app->status_var();
    // Two ways to fail: a path whose parent directories do not exist, and a path that is itself a
    // directory.
    for (const std::string& path : {path_of("no/such/dir/x.json"), dir.string()}) {
        SCOPED_TRACE(path);
        script.shown.clear();
        script.save_path = path;
        app->export_json();
        ASSERT_EQ(script.boxes().size(), 1u);
        EXPECT_EQ(script.boxes()[0].kind, "error");
        EXPECT_EQ(script.boxes()[0].title, "Export failed");
        // The reason comes from the system, so only its presence is checked.
        EXPECT_FALSE(script.boxes()[0].text.empty());
        EXPECT_EQ(app->status_var(), status);
    }
}

TEST_F(JsonCommandsTest, NoteWithANulByteSurvivesImportStorageHistoryAndExport) {
    start();
    // In a raw string the escape reaches the file as written, and the JSON reader turns it into a
    // zero byte.
    write(
        path_of("nul.json"),
        R"({"annotations": {"upper_tooth_3": {"item_type": "tooth", "status": "milk", "note": "a\u0000b"}}})");
    script.open_path = path_of("nul.json");
    app->import_json();
    // The length is given because a string built from the bare literal would end at the zero byte,
    // leaving just "a".
    const std::string note("a\0b", 3);
    EXPECT_EQ(app->annotations.find("upper_tooth_3")->note, note);
    // Restarting discards the markings in memory, so the note checked next has been through the
    // database.
    stop();
    start();
    ASSERT_TRUE(app->annotations.find("upper_tooth_3"));
    EXPECT_EQ(app->annotations.find("upper_tooth_3")->note, note);
    const auto history = app->db->get_history_entries(app->current_session_id);
    // The snapshot is JSON text as well, so the zero byte has to be escaped there. The next check
    // reads it back as the original three characters.
    EXPECT_NE(history[0].snapshot_json.find("a\\u0000b"), std::string::npos);
    EXPECT_EQ(app->db->load_history_snapshot(history[0].id).find("upper_tooth_3")->note, note);
    script.save_path = path_of("nul-out.json");
    app->export_json();
    EXPECT_NE(read(*script.save_path).find("\"note\": \"a\\u0000b\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing_support

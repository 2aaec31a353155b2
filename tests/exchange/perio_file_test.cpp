#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exchange/perio_file.h"
#include "temp_dir.h"

namespace quorvel {
namespace {

using nlohmann::ordered_json;
using perio::Entrance;
using perio::Exam;
using perio::Site;
using perio::SiteValues;
using test_support::TempDir;

// Every kind of value at least once: missing teeth, an implant, mobility,
// furcations of each kind of tooth, margins below and above the junction,
// every flag, empty sites, and texts beyond ASCII.
Exam fixture() {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Zo\u00eb M\u00fcller";
    exam.note = "Sore \"here\"\nand \U0001F9B7 there";
    exam.finished = true;
    exam.tooth(18).missing = true;
    exam.tooth(38).missing = true;
    exam.tooth(36).implant = true;
    exam.tooth(16).mobility = 2;
    exam.tooth(41).mobility = 3;
    exam.tooth(16).furcation[static_cast<int>(Entrance::B)] = 1;
    exam.tooth(16).furcation[static_cast<int>(Entrance::D)] = 3;
    exam.tooth(14).furcation[static_cast<int>(Entrance::M)] = 2;
    exam.tooth(47).furcation[static_cast<int>(Entrance::L)] = 2;
    int n = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        if (exam.tooth(fdi).missing || fdi == 25)
            continue;  // 25 left unprobed
        for (SiteValues& site : exam.tooth(fdi).sites) {
            ++n;
            site.pd = n % 20;
            if (n % 3 != 0)
                site.rec = n % 29 - 9;
            site.bop = n % 2 == 0;
            site.sup = n % 7 == 0;
            site.plq = n % 5 == 0;
        }
    }
    return exam;
}

void expect_same(const Exam& got, const Exam& expected) {
    EXPECT_EQ(got.id, 0);
    EXPECT_EQ(got.taken_at, expected.taken_at);
    EXPECT_EQ(got.examiner, expected.examiner);
    EXPECT_EQ(got.note, expected.note);
    EXPECT_EQ(got.finished, expected.finished);
    for (const perio::ValueKey& key : perio::differing_keys(got, expected))
        ADD_FAILURE() << "differs at " << perio::key_text(key);
}

TEST(ExamFile, RoundTrip) {
    const Exam exam = fixture();
    const std::string text = exam_file_text("Ren\u00e9e Dubois", exam);
    const Exam back = read_exam_text(text);
    expect_same(back, exam);
    EXPECT_EQ(exam_file_text("Ren\u00e9e Dubois", back), text);
    for (const unsigned char c : text)
        ASSERT_LT(c, 0x80) << "not ASCII";
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ExamFile, Form) {
    Exam exam;
    exam.taken_at = "2026-03-02 09:15:00";
    exam.examiner = "Ann";
    exam.note = "caf\u00e9 \U0001F9B7";
    exam.tooth(18).sites[0] = SiteValues{3, -2, true, false, true};
    exam.tooth(47).furcation[static_cast<int>(Entrance::L)] = 2;
    const std::string text = exam_file_text("Bo", exam);
    const std::string head = R"({
  "chart": "Bo",
  "taken_at": "2026-03-02 09:15:00",
  "examiner": "Ann",
  "finished": false,
  "note": "caf\u00e9 \ud83e\uddb7",
  "teeth": {
    "18": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {
        "B": 0,
        "M": 0,
        "D": 0
      },
      "sites": {
        "DB": {
          "pd": 3,
          "rec": -2,
          "bop": true,
          "sup": false,
          "plq": true
        },
        "B": {
          "pd": null,
          "rec": null,
          "bop": false,
          "sup": false,
          "plq": false
        },
        "MB": {)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find(R"(
    "15": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {},
      "sites": {)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(
    "14": {
      "missing": false,
      "implant": false,
      "mobility": 0,
      "furcation": {
        "M": 0,
        "D": 0
      },)"),
              std::string::npos);
    EXPECT_NE(text.find(R"(
      "furcation": {
        "B": 0,
        "L": 2
      },)"),
              std::string::npos);
    // Teeth in the order they are drawn.
    std::size_t last = 0;
    for (const int fdi : perio::TOOTH_CODES) {
        const std::size_t at = text.find("\n    \"" + std::to_string(fdi) + "\": {");
        ASSERT_NE(at, std::string::npos) << fdi;
        EXPECT_GT(at, last) << fdi;
        last = at;
    }
    const std::string tail = "\n        }\n      }\n    }\n  }\n}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

ordered_json& tooth_of(ordered_json& file, const char* fdi) {
    return file["teeth"][fdi];
}
ordered_json& site_of(ordered_json& file, const char* fdi, const char* site) {
    return file["teeth"][fdi]["sites"][site];
}

TEST(ExamFile, Refusals) {
    using J = ordered_json;
    const struct {
        const char* name;
        std::function<void(J&)> change;
        const char* message;
    } cases[] = {
        {"pd too deep", [](J& f) { site_of(f, "16", "DB")["pd"] = 25; },
         "tooth 16, site DB: pd 25 is not 0 to 19"},
        {"pd 20", [](J& f) { site_of(f, "16", "DB")["pd"] = 20; },
         "tooth 16, site DB: pd 20 is not 0 to 19"},
        {"pd negative", [](J& f) { site_of(f, "21", "ML")["pd"] = -1; },
         "tooth 21, site ML: pd -1 is not 0 to 19"},
        {"rec below", [](J& f) { site_of(f, "16", "B")["rec"] = -10; },
         "tooth 16, site B: rec -10 is not -9 to 19"},
        {"rec above", [](J& f) { site_of(f, "16", "B")["rec"] = 20; },
         "tooth 16, site B: rec 20 is not -9 to 19"},
        {"pd beyond 64 bits",
         [](J& f) { site_of(f, "16", "DB")["pd"] = std::numeric_limits<std::uint64_t>::max(); },
         "tooth 16, site DB: pd 18446744073709551615 is not 0 to 19"},
        {"pd most negative",
         [](J& f) { site_of(f, "16", "DB")["pd"] = std::numeric_limits<std::int64_t>::min(); },
         "tooth 16, site DB: pd -9223372036854775808 is not 0 to 19"},
        {"pd as text", [](J& f) { site_of(f, "16", "DB")["pd"] = "3"; },
         "tooth 16, site DB: pd \"3\" is not a whole number from 0 to 19 or null"},
        {"pd with a fraction", [](J& f) { site_of(f, "16", "DB")["pd"] = 3.0; },
         "tooth 16, site DB: pd 3.0 is not a whole number"},
        {"pd a flag", [](J& f) { site_of(f, "16", "DB")["pd"] = true; },
         "tooth 16, site DB: pd true is not a whole number"},
        {"pd left out", [](J& f) { site_of(f, "16", "DB").erase("pd"); },
         "tooth 16, site DB: pd is missing"},
        {"bop a number", [](J& f) { site_of(f, "16", "B")["bop"] = 1; },
         "tooth 16, site B: bop 1 is not true or false"},
        {"plq null", [](J& f) { site_of(f, "16", "B")["plq"] = nullptr; },
         "tooth 16, site B: plq null is not true or false"},
        {"a site not an object", [](J& f) { site_of(f, "16", "DB") = 3; },
         "tooth 16, site DB: not an object"},
        {"a site left out", [](J& f) { tooth_of(f, "16")["sites"].erase("ML"); },
         "tooth 16: site ML is missing"},
        {"an unknown site", [](J& f) { tooth_of(f, "16")["sites"]["DP"] = J::object(); },
         "tooth 16: sites: \"DP\" is no site"},
        {"mobility 4", [](J& f) { tooth_of(f, "16")["mobility"] = 4; },
         "tooth 16: mobility 4 is not 0 to 3"},
        {"mobility null", [](J& f) { tooth_of(f, "16")["mobility"] = nullptr; },
         "tooth 16: mobility null is not a whole number from 0 to 3"},
        {"missing as text", [](J& f) { tooth_of(f, "12")["missing"] = "no"; },
         "tooth 12: missing \"no\" is not true or false"},
        {"implant left out", [](J& f) { tooth_of(f, "12").erase("implant"); },
         "tooth 12: implant is missing"},
        {"furcation grade 4", [](J& f) { tooth_of(f, "16")["furcation"]["M"] = 4; },
         "tooth 16: furcation M 4 is not 0 to 3"},
        {"furcation grade negative", [](J& f) { tooth_of(f, "46")["furcation"]["L"] = -1; },
         "tooth 46: furcation L -1 is not 0 to 3"},
        {"an upper molar has no lingual entrance",
         [](J& f) { tooth_of(f, "16")["furcation"]["L"] = 0; },
         "tooth 16: furcation L: the tooth has no such furcation entrance"},
        {"a second premolar has none", [](J& f) { tooth_of(f, "15")["furcation"]["M"] = 0; },
         "tooth 15: furcation M: the tooth has no such furcation entrance"},
        {"a lower molar has no distal entrance",
         [](J& f) { tooth_of(f, "36")["furcation"]["D"] = 0; },
         "tooth 36: furcation D: the tooth has no such furcation entrance"},
        {"no such entrance at all", [](J& f) { tooth_of(f, "16")["furcation"]["X"] = 0; },
         "tooth 16: furcation \"X\" is no furcation entrance"},
        {"an entrance left out", [](J& f) { tooth_of(f, "24")["furcation"].erase("D"); },
         "tooth 24: furcation D is missing"},
        {"furcation not an object", [](J& f) { tooth_of(f, "11")["furcation"] = J::array(); },
         "tooth 11: furcation is not an object"},
        {"a tooth not an object", [](J& f) { tooth_of(f, "16") = nullptr; },
         "tooth 16: not an object"},
        {"a tooth left out", [](J& f) { f["teeth"].erase("48"); }, "tooth 48 is not in the file"},
        {"an unknown tooth", [](J& f) { f["teeth"]["19"] = f["teeth"]["18"]; },
         "teeth: \"19\" is no permanent tooth"},
        {"a milk tooth", [](J& f) { f["teeth"]["55"] = f["teeth"]["18"]; },
         "teeth: \"55\" is no permanent tooth"},
        {"a tooth code padded", [](J& f) { f["teeth"]["016"] = f["teeth"]["18"]; },
         "teeth: \"016\" is no permanent tooth"},
        {"a tooth code with a sign", [](J& f) { f["teeth"]["+16"] = f["teeth"]["18"]; },
         "teeth: \"+16\" is no permanent tooth"},
        {"teeth not an object", [](J& f) { f["teeth"] = J::array(); }, "teeth is not an object"},
        {"teeth left out", [](J& f) { f.erase("teeth"); }, "teeth is missing"},
        {"taken_at with a T", [](J& f) { f["taken_at"] = "2026-03-02T09:15:00"; },
         "taken_at \"2026-03-02T09:15:00\" is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at short", [](J& f) { f["taken_at"] = "2026-3-2 9:15:00"; },
         "taken_at \"2026-3-2 9:15:00\" is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at no such day", [](J& f) { f["taken_at"] = "2025-02-29 09:15:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at no such hour", [](J& f) { f["taken_at"] = "2026-03-02 24:00:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at month 13", [](J& f) { f["taken_at"] = "2026-13-02 09:15:00"; },
         "is not YYYY-MM-DD HH:MM:SS"},
        {"taken_at a number", [](J& f) { f["taken_at"] = 20260302; },
         "taken_at 20260302 is not text"},
        {"examiner a number", [](J& f) { f["examiner"] = 5; }, "examiner 5 is not text"},
        {"finished as text", [](J& f) { f["finished"] = "yes"; },
         "finished \"yes\" is not true or false"},
        {"note left out", [](J& f) { f.erase("note"); }, "note is missing"},
        {"chart not text", [](J& f) { f["chart"] = J::object(); }, "chart {} is not text"},
        {"an array", [](J& f) { f = J::array({1}); }, "The file holds no JSON object"},
    };
    const std::string good = exam_file_text("Bo", fixture());
    for (const auto& c : cases) {
        ordered_json file = ordered_json::parse(good);
        c.change(file);
        try {
            read_exam_text(file.dump(2));
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const ExamFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(ExamFile, RefusedBytes) {
    const std::string good = exam_file_text("Bo", fixture());
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not JSON", "{\"chart\": ", "not JSON"},
        {"a byte-order mark", "\xEF\xBB\xBF" + good, "byte-order mark"},
        {"a NUL after the value", good + std::string(1, '\0'), "NUL"},
        {"bytes that are no UTF-8", good.substr(0, good.size() - 1) + ", \"x\": \"\xFF\"}",
         "not JSON"},
        {"nested too deep", "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}",
         "deeper"},
        {"a lone value", "3", "no JSON object"},
    };
    for (const auto& c : cases) {
        try {
            read_exam_text(c.bytes);
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const ExamFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

// Members in any order, and members a later version may add, anywhere.
ordered_json reversed(const ordered_json& value) {
    if (!value.is_object())
        return value;
    ordered_json out = ordered_json::object();
    std::vector<std::string> names;
    for (const auto& [name, member] : value.items())
        names.push_back(name);
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out[*it] = reversed(value[*it]);
    return out;
}

TEST(ExamFile, Accepted) {
    using J = ordered_json;
    const Exam exam = fixture();
    const struct {
        const char* name;
        std::function<void(J&)> change;
        std::function<void(Exam&)> expected;
    } cases[] = {
        {"members in reverse order", [](J& f) { f = reversed(f); }, [](Exam&) {}},
        {"unknown members",
         [](J& f) {
             f["version"] = 2;
             f["extra"] = J::array({J::object({{"deep", J::array({1, 2})}})});
             tooth_of(f, "16")["colour"] = "red";
             site_of(f, "16", "DB")["gi"] = J::object({{"score", 2}});
         },
         [](Exam&) {}},
        {"a leap day", [](J& f) { f["taken_at"] = "2028-02-29 23:59:59"; },
         [](Exam& e) { e.taken_at = "2028-02-29 23:59:59"; }},
        {"edges of the ranges",
         [](J& f) {
             site_of(f, "17", "B")["pd"] = 19;
             site_of(f, "17", "B")["rec"] = -9;
             site_of(f, "17", "L")["pd"] = 0;
             site_of(f, "17", "L")["rec"] = 19;
             site_of(f, "17", "ML")["pd"] = nullptr;
             site_of(f, "17", "ML")["rec"] = nullptr;
         },
         [](Exam& e) {
             e.tooth(17).sites[1].pd = 19;
             e.tooth(17).sites[1].rec = -9;
             e.tooth(17).sites[4].pd = 0;
             e.tooth(17).sites[4].rec = 19;
             e.tooth(17).sites[5].pd = std::nullopt;
             e.tooth(17).sites[5].rec = std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        ordered_json file = ordered_json::parse(exam_file_text("Bo", exam));
        c.change(file);
        Exam expected = exam;
        c.expected(expected);
        SCOPED_TRACE(c.name);
        expect_same(read_exam_text(file.dump(2)), expected);
    }
}

void expect_refused_file(const std::filesystem::path& path, const std::string& message) {
    try {
        read_exam_file(path);
        ADD_FAILURE() << path << ": not refused";
    } catch (const ExamFileError& error) {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
}

TEST(ExamFile, Files) {
    TempDir dir;
    const Exam exam = fixture();
    {
        std::ofstream out(dir / "exam.json", std::ios::binary);
        out << exam_file_text("Bo", exam);
    }
    expect_same(read_exam_file(dir / "exam.json"), exam);

    // A sparse file just above the bound: refused by its size, never read.
    const std::filesystem::path large = dir / "large.json";
    { std::ofstream out(large, std::ios::binary); }
    ASSERT_EQ(::truncate(large.c_str(), (off_t{64} << 20) + 1), 0);
    expect_refused_file(large, "File too large for an exam file (67,108,865 bytes");

    const std::filesystem::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    expect_refused_file(pipe, "Not a regular file (a named pipe)");
    expect_refused_file("/dev/zero", "Not a regular file (a character device)");
    expect_refused_file(dir.path(), "Is a directory");
    expect_refused_file(dir / "none.json", "No such file or directory");
}

}  // namespace
}  // namespace quorvel

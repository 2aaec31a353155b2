#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "model/fdi.h"
#include "model/numbering.h"

namespace quorvel {
namespace {

// The FDI codes in the order Universal counts them: the upper arch from the
// patient's right third molar to the left one, then the lower arch back from the
// left third molar to the right one.
std::vector<int> universal_walk(int first_quadrant, int teeth) {
    std::vector<int> walk;
    const int q = first_quadrant;
    for (int n = teeth; n >= 1; --n)
        walk.push_back(q * 10 + n);  // upper right
    for (int n = 1; n <= teeth; ++n)
        walk.push_back((q + 1) * 10 + n);  // upper left
    for (int n = teeth; n >= 1; --n)
        walk.push_back((q + 2) * 10 + n);  // lower left
    for (int n = 1; n <= teeth; ++n)
        walk.push_back((q + 3) * 10 + n);  // lower right
    return walk;
}

std::string universal_expected(int fdi_code, bool primary) {
    const std::vector<int> walk = primary ? universal_walk(5, 5) : universal_walk(1, 8);
    for (std::size_t i = 0; i < walk.size(); ++i) {
        if (walk[i] == fdi_code) {
            return primary ? std::string(1, static_cast<char>('A' + i)) : std::to_string(i + 1);
        }
    }
    return "not in the walk";
}

// Palmer: the quadrant as seen from the dentist's chair named by jaw and side,
// then the tooth counted from the midline, letters for milk teeth.
std::string palmer_expected(int fdi_code, bool primary) {
    const int quadrant = (fdi_code / 10 - 1) % 4;  // 0 upper right … 3 lower right
    const int number = fdi_code % 10;
    const std::string jaw = quadrant < 2 ? "U" : "L";
    const std::string side = quadrant == 0 || quadrant == 3 ? "R" : "L";
    return jaw + side +
           (primary ? std::string(1, static_cast<char>('A' + number - 1)) : std::to_string(number));
}

// Every position of both arches, read from the FDI tables.
TEST(Numbering, EveryChartPositionInEverySystem) {
    const std::array<const std::array<int, 16>*, 4> tables = {
        &PERM_UPPER_CODES, &PERM_LOWER_CODES, &PRIMARY_UPPER_CODES, &PRIMARY_LOWER_CODES};
    int checked = 0;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const bool primary = t >= 2;
        for (std::size_t i = 0; i < 16; ++i) {
            const int code = (*tables[t])[i];
            if (code == 0) {
                continue;
            }
            SCOPED_TRACE(code);
            const auto text = primary ? primary_code_text : permanent_code_text;
            EXPECT_EQ(text(code, ToothNumbering::fdi), std::to_string(code));
            EXPECT_EQ(text(code, ToothNumbering::universal), universal_expected(code, primary));
            EXPECT_EQ(text(code, ToothNumbering::palmer), palmer_expected(code, primary));
            ++checked;
        }
    }
    EXPECT_EQ(checked, 32 + 20);  // every permanent and every milk tooth once
}

TEST(Numbering, KnownCodes) {
    const struct {
        int code;
        bool primary;
        const char* universal;
        const char* palmer;
    } cases[] = {
        {18, false, "1", "UR8"},  {11, false, "8", "UR1"},  {21, false, "9", "UL1"},
        {28, false, "16", "UL8"}, {38, false, "17", "LL8"}, {31, false, "24", "LL1"},
        {41, false, "25", "LR1"}, {45, false, "29", "LR5"}, {48, false, "32", "LR8"},
        {55, true, "A", "URE"},   {61, true, "F", "ULA"},   {75, true, "K", "LLE"},
        {81, true, "P", "LRA"},   {85, true, "T", "LRE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto text = c.primary ? primary_code_text : permanent_code_text;
        EXPECT_EQ(text(c.code, ToothNumbering::universal), c.universal);
        EXPECT_EQ(text(c.code, ToothNumbering::palmer), c.palmer);
    }
}

TEST(Numbering, CodesOfNoToothGiveNothing) {
    for (ToothNumbering numbering : ALL_NUMBERINGS) {
        for (int code : {0, 10, 19, 50, 56, 86, 91, 118}) {
            EXPECT_EQ(permanent_code_text(code, numbering), "") << code;
            EXPECT_EQ(primary_code_text(code, numbering), "") << code;
        }
        // A permanent code is no milk code and the other way round.
        EXPECT_EQ(primary_code_text(45, numbering), "");
        EXPECT_EQ(permanent_code_text(85, numbering), "");
    }
}

TEST(Numbering, NamesReadBack) {
    EXPECT_EQ(numbering_name(ToothNumbering::fdi), "FDI");
    EXPECT_EQ(numbering_name(ToothNumbering::universal), "Universal");
    EXPECT_EQ(numbering_name(ToothNumbering::palmer), "Palmer");
    for (ToothNumbering numbering : ALL_NUMBERINGS) {
        EXPECT_EQ(numbering_from_name(numbering_name(numbering)), numbering);
    }
    for (const char* other : {"", "fdi", "UNIVERSAL", "Palmer ", "ISO"}) {
        EXPECT_EQ(numbering_from_name(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace quorvel

#pragma once

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Reading PDF files back with poppler's tools: their text and their pixels.
namespace quorvel::test_support {

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Standard output of a shell command; throws when it fails.
inline std::string command_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return out;
}

// The text of the pages, in the order it was drawn (pdftotext -raw); page 0 for all.
inline std::string pdf_text(const std::filesystem::path& pdf, int page = 0) {
    std::string range;
    if (page > 0) {
        range = " -f " + std::to_string(page) + " -l " + std::to_string(page);
    }
    return command_output("pdftotext -raw -enc UTF-8" + range + " " + quoted(pdf.string()) +
                          " - 2>/dev/null");
}

// Runs of white space as one blank, so that text broken into lines reads on.
inline std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// pdfinfo's "Name: value" lines.
inline std::map<std::string, std::string> pdf_info(const std::filesystem::path& pdf) {
    std::map<std::string, std::string> info;
    const std::string out = command_output("pdfinfo " + quoted(pdf.string()) + " 2>/dev/null");
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            info[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
        start = end + 1;
    }
    return info;
}

struct Pixel {
    int r = 0, g = 0, b = 0;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator<(const Pixel& o) const {
        return r != o.r ? r < o.r : g != o.g ? g < o.g : b < o.b;
    }
};

struct PageImage {
    int width = 0;
    int height = 0;
    int dpi = 0;
    std::vector<unsigned char> rgb;

    Pixel at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // Points from the page's top-left corner to pixels.
    int px(double points) const { return static_cast<int>(points * dpi / 72.0); }
};

// One page rendered by pdftoppm into `work_dir`, read back from its PPM file.
inline PageImage render_page(const std::filesystem::path& pdf, int page, int dpi,
                             const std::filesystem::path& work_dir) {
    const std::filesystem::path base = work_dir / ("page" + std::to_string(page));
    command_output("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                   std::to_string(page) + " -singlefile " + quoted(pdf.string()) + " " +
                   quoted(base.string()));
    std::ifstream in(base.string() + ".ppm", std::ios::binary);
    std::string magic;
    PageImage image;
    int max_value = 0;
    in >> magic >> image.width >> image.height >> max_value;
    in.get();
    if (magic != "P6" || max_value != 255) {
        throw std::runtime_error("unexpected image from pdftoppm");
    }
    image.dpi = dpi;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    return image;
}

// The commonest colour of a rectangle of pixels: an item's fill outnumbers the
// pixels of its text.
inline Pixel commonest_colour(const PageImage& image, int x1, int y1, int x2, int y2) {
    std::map<Pixel, int> counts;
    for (int y = y1; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) {
            ++counts[image.at(x, y)];
        }
    }
    Pixel best;
    int most = -1;
    for (const auto& [pixel, count] : counts) {
        if (count > most) {
            best = pixel;
            most = count;
        }
    }
    return best;
}

}  // namespace quorvel::test_support

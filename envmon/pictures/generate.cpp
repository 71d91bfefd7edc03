// qvpicgen ART_DIR OUT_CPP [BMP_DIR]: draws the interface's pictures from their text art into
// bitmap files and writes them as the library's picture table (and, when asked, as .bmp files).
// Each art file is one line per pixel row, one character per pixel; the legend below gives the
// colours. Run at build time, so the pictures follow their art and nothing else.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitmap.h"
#include "pictures.h"

namespace {

using qv::bitmap::Palette;

struct Picture {
    const char* fileName;
    uint32_t width;
    uint32_t height;
};

// In the order of the library's table, which the script knows by file name.
constexpr Picture kPictures[] = {
    {"qv_logo.bmp", 150, 50},    {"btn_back.bmp", 24, 24},     {"btn_killproc.bmp", 24, 24},
    {"btn_refresh.bmp", 24, 24}, {"btn_switchto.bmp", 24, 24}, {"config.bmp", 16, 16},
    {"exit_app.bmp", 16, 16},    {"module.bmp", 16, 16},       {"process.bmp", 16, 16},
    {"property.bmp", 16, 16},    {"strshr.bmp", 16, 16},       {"sysinfo.bmp", 16, 16},
    {"thread.bmp", 16, 16},      {"virusscan.bmp", 16, 16},    {"window.bmp", 16, 16},
    {"regviewer.bmp", 16, 16},   {"onlineupd.bmp", 16, 16},
};

struct Ink {
    char symbol;
    uint32_t rgb;
};
// Index 0 is the background, so that a picture's blank rows are zero bytes.
constexpr Ink kLegend[] = {
    {'.', 0xFFFFFF},  // background
    {'w', 0xFFFFFF},  // white drawn on colour
    {'k', 0x000000}, {'g', 0x606060}, {'l', 0xC0C0C0}, {'r', 0xDC1E1E}, {'R', 0x8C0000},
    {'b', 0x1E5AD2}, {'B', 0x0A2878}, {'c', 0x8CBEF0}, {'n', 0x28AA3C}, {'G', 0x00641E},
    {'y', 0xFAD228}, {'o', 0xF08C14}, {'m', 0x8C5A28}, {'p', 0x823CAA},
};
constexpr size_t kLegendSize = sizeof kLegend / sizeof kLegend[0];

// The legend, then a 6×6×6 colour cube and a grey ramp, so that every entry is a colour.
Palette MakePalette() {
    Palette palette{};
    size_t i = 0;
    for (const Ink& ink : kLegend) palette[i++] = ink.rgb;
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
            for (uint32_t b = 0; b < 6; ++b) palette[i++] = (r * 51) << 16 | (g * 51) << 8 | b * 51;
    for (uint32_t level = 1; i < palette.size(); ++level) {
        const uint32_t v = level * 255 / (palette.size() - kLegendSize - 216 + 1);
        palette[i++] = v << 16 | v << 8 | v;
    }
    return palette;
}

uint8_t IndexOf(char symbol, const std::string& where) {
    for (size_t i = 0; i < kLegendSize; ++i)
        if (kLegend[i].symbol == symbol) return static_cast<uint8_t>(i);
    throw std::runtime_error(where + ": no colour for '" + std::string(1, symbol) + "'");
}

std::vector<uint8_t> ReadArt(const std::string& path, const Picture& picture) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::vector<uint8_t> indices;
    std::string line;
    uint32_t rows = 0;
    while (std::getline(in, line)) {
        const std::string where = path + ":" + std::to_string(rows + 1);
        if (line.size() != picture.width)
            throw std::runtime_error(where + ": " + std::to_string(line.size()) +
                                     " pixels, expected " + std::to_string(picture.width));
        for (char symbol : line) indices.push_back(IndexOf(symbol, where));
        ++rows;
    }
    if (rows != picture.height)
        throw std::runtime_error(path + ": " + std::to_string(rows) + " rows, expected " +
                                 std::to_string(picture.height));
    return indices;
}

std::string Stem(const char* fileName) {
    const std::string name(fileName);
    return name.substr(0, name.rfind('.'));
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error(path + ": cannot be written");
}

int Run(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: qvpicgen ART_DIR OUT_CPP [BMP_DIR]\n";
        return 2;
    }
    const std::string artDir = argv[1];
    const Palette palette = MakePalette();
    std::ostringstream arrays, table;
    for (size_t n = 0; n < std::size(kPictures); ++n) {
        const Picture& picture = kPictures[n];
        const std::vector<uint8_t> file =
            qv::bitmap::Encode(picture.width, picture.height, palette,
                               ReadArt(artDir + "/" + Stem(picture.fileName) + ".txt", picture));
        if (file.size() >= qv::envmon::kComparisonBytes)
            throw std::runtime_error(std::string(picture.fileName) + " does not fit the buffer");
        arrays << "const uint8_t kPicture" << n << "[] = {";
        for (size_t i = 0; i < file.size(); ++i)
            arrays << (i % 24 == 0 ? "\n   " : "") << ' ' << static_cast<int>(file[i]) << ',';
        arrays << "\n};\n";
        table << "    {\"" << picture.fileName << "\", kPicture" << n << ", " << file.size()
              << "},\n";
        if (argc == 4)
            WriteFile(std::string(argv[3]) + "/" + picture.fileName,
                      std::string(file.begin(), file.end()));
    }
    WriteFile(argv[2],
              "// Written by qvpicgen from envmon/pictures/art; edit the art instead.\n"
              "#include \"pictures.h\"\n\nnamespace qv::envmon {\nnamespace {\n\n" +
                  arrays.str() + "\n}  // namespace\n\nconst PictureEntry kPictureTable[] = {\n" +
                  table.str() + "    {nullptr, nullptr, 0},\n};\n\n}  // namespace qv::envmon\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "qvpicgen: " << e.what() << "\n";
        return 1;
    }
}

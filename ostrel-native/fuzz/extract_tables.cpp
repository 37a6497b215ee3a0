// Writes a font's GPOS, GSUB and kern tables as files, to seed the opentype fuzzer's corpus.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib)) return 1;
    if (FT_New_Face(lib, argv[1], 0, &face)) {
        FT_Done_FreeType(lib);
        return 1;
    }
    int status = 0;
    for (const char* tag : {"GPOS", "GSUB", "kern"}) {
        FT_ULong length = 0;
        const FT_ULong t = FT_MAKE_TAG(tag[0], tag[1], tag[2], tag[3]);
        if (FT_Load_Sfnt_Table(face, t, 0, nullptr, &length) || length == 0) continue;
        std::vector<unsigned char> bytes(length);
        FT_Load_Sfnt_Table(face, t, 0, bytes.data(), &length);
        std::FILE* f = std::fopen((std::string(argv[2]) + "/" + tag).c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) status = 1;
        if (f != nullptr && std::fclose(f) != 0) status = 1;
    }
    // Freed, so that the leak checker of the sanitized build it runs in has nothing to say.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return status;
}

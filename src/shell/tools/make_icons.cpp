// Build tool: writes the application icon as PNG files in the freedesktop icon theme
// layout, <folder>/hicolor/<n>x<n>/apps/<name>.png.
// It runs at build time, outside the program, so it uses the standard library's files.
//
//     make_icons <folder> <icon name>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "shell/icon_art.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_icons <folder> <icon name>\n";
        return 2;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        std::string dim = std::to_string(size) + "x" + std::to_string(size);
        std::filesystem::path dir = std::filesystem::path(argv[1]) / "hicolor" / dim / "apps";
        std::filesystem::create_directories(dir);
        std::vector<std::uint8_t> rgba = tarvels::shell::draw_app_icon(size);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size,
                                                     size, size * 4, nullptr, nullptr);
        std::string file = (dir / (std::string(argv[2]) + ".png")).string();
        GError* error = nullptr;
        if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
            std::cerr << "make_icons: " << (error ? error->message : "cannot write") << "\n";
            return 1;
        }
        g_object_unref(pixbuf);
    }
    return 0;
}

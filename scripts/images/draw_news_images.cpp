// Draws the news screens' bundle images into resources/ at 1x and 2x.
//   g++ -std=c++20 draw_news_images.cpp $(pkg-config --cflags --libs cairo) -o draw && ./draw ../../resources
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Set once in main and read by save for every file it writes.
std::string outDir;

struct RGB {
  double r, g, b;
};

// Splits the low 24 bits of a 0xRRGGBB value into channels from 0 to 1; for example, 0x8800FF
// gives r = 136/255 ≈ 0.533, g = 0, b = 1.
RGB hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

// Each image is drawn twice: into a w×h surface, then into a 2w×2h surface. The context is scaled
// before draw runs, so every drawing uses 1x coordinates.
void save(const std::string& name, int w, int h, const std::function<void(cairo_t*)>& draw) {
  for (int scale : {1, 2}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, scale, scale);
    draw(cr);
    cairo_destroy(cr);
    std::string path = outDir + "/" + name + (scale == 2 ? "@2x" : "") + ".png";
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
  }
}

// Builds four quarter arcs clockwise from the top-right corner, and cairo joins them with straight
// edges. The path is left unfilled, so callers choose fill or stroke.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Starting a new sub-path keeps the first arc from being joined by a line to whatever point the
  // path last reached.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Two mirrored Bézier curves run from the bottom tip at cy + 0.85s up to the notch at cy − 0.45s.
// With size 22 and cy 15 (so s = 11), the tip is at y = 24.35 and the notch at y = 10.05.
void heart(cairo_t* cr, double cx, double cy, double size) {
  const double s = size / 2;
  cairo_move_to(cr, cx, cy + s * 0.85);
  cairo_curve_to(cr, cx - s * 1.3, cy - s * 0.1, cx - s * 0.7, cy - s * 1.1, cx, cy - s * 0.45);
  cairo_curve_to(cr, cx + s * 0.7, cy - s * 1.1, cx + s * 1.3, cy - s * 0.1, cx, cy + s * 0.85);
  cairo_close_path(cr);
}

// A band of colour over a tile's top, fading out downwards.
void topMask(const std::string& name, unsigned color) {
  // Alpha falls from 0.85 at the top to 0.45 at y = 38.5 (55% of 70), then to 0 at the bottom.
  save("mask_widecover_" + name, 160, 70, [color](cairo_t* cr) {
    RGB c = hex(color);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, 70);
    cairo_pattern_add_color_stop_rgba(p, 0, c.r, c.g, c.b, 0.85);
    cairo_pattern_add_color_stop_rgba(p, 0.55, c.r, c.g, c.b, 0.45);
    cairo_pattern_add_color_stop_rgba(p, 1, c.r, c.g, c.b, 0);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  });
}

// The big tile's mask: clear at the top, the colour under the title at the bottom.
void headerMask(const std::string& name, unsigned color) {
  save("mask_header_" + name, 320, 200, [color](cairo_t* cr) {
    RGB c = hex(color);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, 200);
    // The first stop is black whatever the colour, so the top edge darkens before going clear at y
    // = 50. The colour then rises to 0.15 alpha at y = 110 and to 0.85 at y = 200.
    cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, 0.35);
    cairo_pattern_add_color_stop_rgba(p, 0.25, c.r, c.g, c.b, 0);
    cairo_pattern_add_color_stop_rgba(p, 0.55, c.r, c.g, c.b, 0.15);
    cairo_pattern_add_color_stop_rgba(p, 1, c.r, c.g, c.b, 0.85);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  });
}

// Sets only the source, width, caps and joins, and leaves the current path alone. like_on
// therefore calls it after fill_preserve to stroke the same heart outline.
void whiteStroke(cairo_t* cr, double width) {
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the images go into the working directory.
  outDir = argc > 1 ? argv[1] : ".";

  topMask("8800FF", 0x8800FF);
  topMask("FF0000", 0xD0021B);
  topMask("NEWS", 0x0A6ED1);
  topMask("CULTURE", 0xE07B00);
  topMask("000000", 0x000000);
  headerMask("000000", 0x000000);
  headerMask("NEWS", 0x0A4E91);
  headerMask("CULTURE", 0x9A4B00);

  // The pay-slip tile: a slip of paper with lines and a coin.
  save("icon_slip", 50, 50, [](cairo_t* cr) {
    roundedRect(cr, 9, 4, 30, 40, 3);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.53, 0, 1);
    cairo_set_line_width(cr, 2);
    for (double y : {13.0, 19.0, 25.0}) {
      cairo_move_to(cr, 14, y);
      cairo_line_to(cr, 34, y);
      cairo_stroke(cr);
    }
    // fill_preserve keeps the circle path, so the white ring is stroked on the same outline as the
    // coin's fill.
    cairo_arc(cr, 36, 36, 10, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 0.78, 0.15);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.55, 0.35, 0);
    cairo_set_line_width(cr, 1.8);
    // Each move_to starts a separate sub-path, so the single stroke at the end draws all four
    // strokes of the glyph.
    cairo_move_to(cr, 32, 30);
    cairo_line_to(cr, 36, 35);
    cairo_line_to(cr, 40, 30);
    cairo_move_to(cr, 36, 35);
    cairo_line_to(cr, 36, 42);
    cairo_move_to(cr, 33, 36);
    cairo_line_to(cr, 39, 36);
    cairo_move_to(cr, 33, 39);
    cairo_line_to(cr, 39, 39);
    cairo_stroke(cr);
  });
  // The certificate tile: a clipboard with ticks.
  save("todolist", 50, 50, [](cairo_t* cr) {
    roundedRect(cr, 9, 6, 32, 40, 3);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
    // Drawn after the board, the clip (y from 2 to 10) covers the board's top edge, which starts
    // at y = 6.
    roundedRect(cr, 18, 2, 14, 8, 2);
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.82, 0.01, 0.11);
    cairo_set_line_width(cr, 2.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Each row draws a tick and then a line, stroking each one on its own.
    for (double y : {18.0, 28.0, 38.0}) {
      cairo_move_to(cr, 14, y);
      cairo_line_to(cr, 17, y + 3);
      cairo_line_to(cr, 22, y - 3);
      cairo_stroke(cr);
      cairo_move_to(cr, 26, y);
      cairo_line_to(cr, 36, y);
      cairo_stroke(cr);
    }
  });
  // The money animation: a coin turning once over ten frames.
  for (int i = 0; i < 10; ++i) {
    save("dollar" + std::to_string(i), 25, 25, [i](cairo_t* cr) {
      // turn = cos(i·36°): 1 at i = 0, about 0.309 at i = 2, and −1 at i = 5. Frames 3 to 7 are
      // negative and take the darker face colour.
      const double turn = std::cos(i * M_PI / 5);
      // The smallest |turn| among the ten frames is 0.309, at frames 2, 3, 7 and 8, which gives rx
      // = 3.09, so the 1.5 floor is never reached here.
      const double rx = std::max(1.5, 10 * std::fabs(turn));
      // Only the arc is built under the squeeze. Restoring before the stroke keeps the 1.2 line
      // width from narrowing horizontally.
      cairo_save(cr);
      cairo_translate(cr, 12.5, 12.5);
      cairo_scale(cr, rx / 10, 1);
      cairo_arc(cr, 0, 0, 10, 0, 2 * M_PI);
      cairo_restore(cr);
      cairo_set_source_rgb(cr, turn >= 0 ? 1.0 : 0.85, turn >= 0 ? 0.78 : 0.62, 0.15);
      cairo_fill_preserve(cr);
      cairo_set_source_rgb(cr, 0.7, 0.48, 0.0);
      cairo_set_line_width(cr, 1.2);
      cairo_stroke(cr);
      // |turn| exceeds 0.45 on frames 0, 1, 4, 5, 6 and 9 only. This glyph is stroked inside the
      // scale, so its lines narrow with the coin.
      if (std::fabs(turn) > 0.45) {
        cairo_save(cr);
        cairo_translate(cr, 12.5, 12.5);
        cairo_scale(cr, std::fabs(turn), 1);
        cairo_set_source_rgb(cr, 0.55, 0.35, 0);
        cairo_set_line_width(cr, 1.6);
        cairo_move_to(cr, -4, -5);
        cairo_line_to(cr, 0, 0);
        cairo_line_to(cr, 4, -5);
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, 0, 6);
        cairo_move_to(cr, -3.5, 1.5);
        cairo_line_to(cr, 3.5, 1.5);
        cairo_stroke(cr);
        cairo_restore(cr);
      }
    });
  }
  // The pulsing halo of the top bar.
  save("icon-Eclipe-Right-Bar7", 40, 40, [](cairo_t* cr) {
    // fill_preserve lets the faint fill and the brighter ring share one circle path.
    cairo_arc(cr, 20, 20, 17, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.75);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
  });
  save("like_on", 28, 28, [](cairo_t* cr) {
    heart(cr, 14, 15, 22);
    cairo_set_source_rgb(cr, 1.0, 0.30, 0.43);
    cairo_fill_preserve(cr);
    whiteStroke(cr, 1.5);
    cairo_stroke(cr);
  });
  save("like_off", 28, 28, [](cairo_t* cr) {
    heart(cr, 14, 15, 22);
    whiteStroke(cr, 2);
    cairo_stroke(cr);
  });
  save("icon_setting", 24, 24, [](cairo_t* cr) {
    whiteStroke(cr, 2.2);
    // Three sub-paths, stroked together by the single call below.
    for (double y : {6.0, 12.0, 18.0}) {
      cairo_move_to(cr, 4, y);
      cairo_line_to(cr, 20, y);
    }
    cairo_stroke(cr);
  });
  save("icon_search", 24, 24, [](cairo_t* cr) {
    whiteStroke(cr, 2.2);
    cairo_arc(cr, 10, 10, 6, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, 14.5, 14.5);
    cairo_line_to(cr, 20, 20);
    cairo_stroke(cr);
  });
  save("icon_layout", 24, 24, [](cairo_t* cr) {
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    for (double x : {4.0, 13.0})
      for (double y : {4.0, 13.0}) {
        roundedRect(cr, x, y, 7, 7, 1.5);
        cairo_fill(cr);
      }
  });
  save("icon_update", 24, 24, [](cairo_t* cr) {
    whiteStroke(cr, 2.2);
    // The arc leaves a 0.7-radian gap near the top, and the filled triangle drawn next sits at
    // that gap as an arrowhead.
    cairo_arc(cr, 12, 12, 7, -M_PI / 2 + 0.5, 3 * M_PI / 2 - 0.2);
    cairo_stroke(cr);
    cairo_move_to(cr, 12, 1.5);
    cairo_line_to(cr, 16.5, 5);
    cairo_line_to(cr, 12, 8.5);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
  });
  save("bg_number_holder", 44, 28, [](cairo_t* cr) {
    // The half-point inset keeps the 1-point stroke inside the 44×28 canvas. A radius of 13.5 is
    // half of the 27 height, so both ends are full semicircles.
    roundedRect(cr, 0.5, 0.5, 43, 27, 13.5);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
  // Both names get the same one-point grey line.
  for (const char* name : {"line", "line_contactlist"})
    save(name, 300, 1, [](cairo_t* cr) {
      cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
      cairo_paint(cr);
    });
  // cairo_paint covers the whole surface, so the image is a solid grey column.
  save("line_vertical", 1, 200, [](cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.87, 0.87, 0.87);
    cairo_paint(cr);
  });
  std::puts("done");
  return 0;
}

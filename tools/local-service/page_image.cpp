/*
 * Draws an imitation of a scanned tax slip and returns it as PNG bytes. A Canvas holds kPageWidth
 * by kPageHeight RGB pixels that start as white paper; fill and text paint rectangles and 5x7
 * bitmap glyphs onto it, and png() turns the finished buffer into a zlib-compressed image.
 * render_page_png paints the header band with the issuer, the title, the year and a page label,
 * then each grid field of the requested page as a box at its fractional bbox, then grey filler
 * lines below the lowest box, then the filename at the foot. All text goes through printable
 * first, so only characters found in kFont show, and each input character takes one cell whether
 * or not it has a glyph.
 */
#include "page_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace pellcove::local_service {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The page palette: white paper, near-black ink for frames and print, grey for filler, a pale
// header band, a pale box fill and a blue used for values of fields not marked sensitive.
constexpr Rgb kPaper{0xff, 0xff, 0xff};
constexpr Rgb kInk{0x22, 0x22, 0x2a};
constexpr Rgb kFaint{0xb4, 0xb8, 0xc0};
constexpr Rgb kBand{0xdc, 0xe6, 0xf0};
constexpr Rgb kBoxFill{0xf6, 0xf8, 0xfb};
constexpr Rgb kHandwriting{0x1d, 0x3f, 0x9a};

// A 5x7 bitmap font: each glyph is seven rows of five bits, the high bit left.
struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;
};

// Only characters listed here are drawn; printable upper-cases its input, so no lower-case entries
// are needed. Bit 0x10 of a row is column 0 and bit 0x01 is column 4.
constexpr Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}}, {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08}}, {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'&', {0x0c, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0d}}, {'\'', {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'D', {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}}, {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}}, {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04}}, {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
};

// Linear search over the font; a null result makes text leave that cell blank while still moving
// the pen.
const Glyph* glyph_for(char c) {
  for (const auto& glyph : kFont) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;
}

// Upper-case ASCII for the bitmap font; the accented letters of French names
// lose their accents, anything else becomes a blank.
std::string printable(std::string_view text) {
  // Each UTF-8 sequence for an accented Latin letter gives exactly one output character, so
  // text_width counts cells and not bytes.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // 0xC3 leads the two-byte UTF-8 sequences of U+00C0 to U+00FF; OR-ing 0x20 into the second
    // byte folds capitals onto small letters, so both é (C3 A9) and É (C3 89) end up at 0xa9 and
    // print as E.
    if (c == 0xC3 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[++i]) | 0x20;  // lower case
      if (next >= 0xa0 && next <= 0xa5) out += 'A';
      else if (next == 0xa7) out += 'C';
      else if (next >= 0xa8 && next <= 0xab) out += 'E';
      else if (next >= 0xac && next <= 0xaf) out += 'I';
      else if (next >= 0xb2 && next <= 0xb6) out += 'O';
      else if (next >= 0xb9 && next <= 0xbc) out += 'U';
      else out += ' ';
    } else if (c >= 0x80) {
      // Any other byte at or above 0x80 becomes its own blank, so a three-byte character leaves
      // three blank cells.
      out += ' ';
    } else {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return out;
}

// Pixel buffer in row-major order, index y * kPageWidth + x, with one Rgb per pixel.
class Canvas {
 public:
  Canvas() : pixels_(static_cast<std::size_t>(kPageWidth * kPageHeight), kPaper) {}

  // Fills the half-open rectangle [x0, x1) x [y0, y1), clamped to the page, so coordinates that
  // run off an edge are cut and a rectangle with x1 <= x0 or y1 <= y0 paints nothing.
  void fill(int x0, int y0, int x1, int y1, Rgb colour) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, kPageWidth);
    y1 = std::min(y1, kPageHeight);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) pixels_[static_cast<std::size_t>(y * kPageWidth + x)] = colour;
    }
  }

  // Four one-pixel strips lying inside the rectangle's own edges, so the frame covers the
  // outermost ring of the area a matching fill paints.
  void frame(int x0, int y0, int x1, int y1, Rgb colour) {
    fill(x0, y0, x1, y0 + 1, colour);
    fill(x0, y1 - 1, x1, y1, colour);
    fill(x0, y0, x0 + 1, y1, colour);
    fill(x1 - 1, y0, x1, y1, colour);
  }

  // Draws `text` with its top-left corner at (x, y); gives the width used.
  int text(int x, int y, std::string_view text, int scale, Rgb colour) {
    // Each glyph cell is 5 columns plus 1 gap wide, i.e. 6 * scale pixels, and 7 * scale pixels
    // tall.
    const std::string shown = printable(text);
    int pen = x;
    for (char c : shown) {
      if (const Glyph* glyph = glyph_for(c)) {
        for (int row = 0; row < 7; ++row) {
          for (int col = 0; col < 5; ++col) {
            // Each set bit becomes a scale x scale square, so at scale 2 a glyph is 10 by 14
            // pixels.
            if (glyph->rows[static_cast<std::size_t>(row)] & (0x10 >> col)) {
              fill(pen + col * scale, y + row * scale, pen + (col + 1) * scale, y + (row + 1) * scale, colour);
            }
          }
        }
      }
      // The pen moves for every character, drawn or not, which keeps the returned width equal to
      // text_width for the same text and scale.
      pen += 6 * scale;
    }
    return pen - x;
  }

  // Width without drawing, used to right-align and to choose scales; e.g. "2024" at scale 4 is 4 *
  // 6 * 4 = 96 pixels, including the trailing gap after the last glyph.
  static int text_width(std::string_view text, int scale) {
    return static_cast<int>(printable(text).size()) * 6 * scale;
  }

  std::string png() const;

 private:
  std::vector<Rgb> pixels_;
};

// PNG stores every length and dimension as a big-endian 32-bit integer.
void append_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// One PNG chunk: the data length, then the four-letter type and the data, then a CRC-32 taken over
// type and data together but not over the length.
void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  append_be32(png, static_cast<std::uint32_t>(crc));
}

// Each scanline is one filter byte followed by 3 bytes per pixel, giving (612 * 3 + 1) * 792 bytes
// before compression.
std::string Canvas::png() const {
  // Written through a pointer into a string sized once: a page is over a
  // million bytes, and appending them one by one was slow in debug builds.
  std::string raw(static_cast<std::size_t>((kPageWidth * 3 + 1) * kPageHeight), '\0');
  char* out = raw.data();
  const Rgb* pixel = pixels_.data();
  for (int y = 0; y < kPageHeight; ++y) {
    *out++ = '\0';  // filter type: none
    for (int x = 0; x < kPageWidth; ++x, ++pixel) {
      *out++ = static_cast<char>(pixel->r);
      *out++ = static_cast<char>(pixel->g);
      *out++ = static_cast<char>(pixel->b);
    }
  }
  // compressBound gives a buffer large enough for any input, and compress2 writes the real size
  // back into packed_size, which the resize then trims to.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(packed_size);

  // The fixed eight-byte PNG signature, followed by the IHDR, IDAT and IEND chunks in the order
  // the format requires.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  // IHDR holds width and height, then bit depth, colour type, compression, filter and interlace
  // bytes.
  append_be32(header, kPageWidth);
  append_be32(header, kPageHeight);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", "");
  return png;
}

// Lines of grey "print" where a real scan has its small text.
void fine_print(Canvas& canvas, int top, int bottom, int seed) {
  // Bars 4 pixels high every 11 pixels from `top` while a bar still fits above `bottom`; each line
  // starts at x = 48 with a length of 220 to 519 and is split into words 14 to 53 wide with
  // 6-pixel gaps, the last word cut at the line's end. The same seed always gives the same
  // pattern.
  for (int y = top, line = 0; y + 4 < bottom; y += 11, ++line) {
    const int length = 220 + ((line * 97 + seed * 31) % 300);
    for (int x = 48, word = 0; x < 48 + length; ++word) {
      const int width = 14 + ((word * 53 + line * 17 + seed) % 40);
      canvas.fill(x, y, std::min(x + width, 48 + length), y + 4, kFaint);
      x += width + 6;
    }
  }
}

// Layout in pixels on the 612 x 792 page: side margin, header band height and the scale of the
// year digits.
constexpr int kMargin = 40;
constexpr int kBandHeight = 118;
constexpr int kYearScale = 4;
constexpr int kTitleTop = 58;  // the year's top; the title is centred on it
constexpr int kTitleGap = 24;  // between the title and the year

// The first line of `words` that fits in `width` at `scale`, and the rest.
std::pair<std::string, std::string> first_line(const std::string& words, int width, int scale) {
  // Keeps the last space whose prefix still fits; e.g. "A BB CC" at scale 1 in 18 pixels: "A" is 6
  // wide and fits, "A BB" is 24 and stops the search, giving "A" and "BB CC".
  std::size_t cut = std::string::npos;
  for (std::size_t space = words.find(' '); space != std::string::npos; space = words.find(' ', space + 1)) {
    if (Canvas::text_width(words.substr(0, space), scale) > width) break;
    cut = space;
  }
  // With no space, or none whose prefix fits, the whole text is the line and the rest is empty.
  if (cut == std::string::npos) return {words, ""};
  return {words.substr(0, cut), words.substr(cut + 1)};
}

// The slip's title as large as it fits between the left margin and `right`,
// the way a form prints it: on one line when it can, else on two smaller
// ones, centred on the year beside it.
void draw_title(Canvas& canvas, const std::string& title, int right) {
  // Without a year the title may run to the right margin; with one, `right` already stops
  // kTitleGap before the year.
  const int width = right - kMargin;
  const int year_height = 7 * kYearScale;
  // One line is tried at scales 4, 3 and 2; e.g. "OFFICIAL DONATION RECEIPT" (25 cells) in 412
  // pixels is 600 wide at 4 and 450 at 3, so it prints at 2 (300) with top 58 + (28 - 14) / 2 =
  // 65, centred on the year's 28-pixel height.
  for (int scale = kYearScale; scale >= 2; --scale) {
    if (Canvas::text_width(title, scale) <= width) {
      canvas.text(kMargin, kTitleTop + (year_height - 7 * scale) / 2, title, scale, kInk);
      return;
    }
  }
  // Two lines are tried at scale 2 and then at scale 1; scale 1 is drawn whatever its width, so a
  // title is always printed.
  for (int scale = 2; scale >= 1; --scale) {
    auto [line, rest] = first_line(title, width, scale);
    if (scale > 1 && (Canvas::text_width(line, scale) > width || Canvas::text_width(rest, scale) > width)) continue;
    const int line_height = 7 * scale;
    // Two lines with a 3 * scale gap are centred on the year; at scale 2 they are 34 pixels tall,
    // so top is 58 + (28 - 34) / 2 = 55, slightly above the year.
    const int top = kTitleTop + (year_height - (2 * line_height + 3 * scale)) / 2;
    canvas.text(kMargin, top, line, scale, kInk);
    canvas.text(kMargin, top + line_height + 3 * scale, rest, scale, kInk);
    return;
  }
}

// A missing type or "other" reads DOCUMENT; underscores become spaces and printable upper-cases
// the rest, so a type of t4 prints as T4.
std::string title_of(const Document& doc) {
  std::string title = doc.doc_type && *doc.doc_type != "other" ? *doc.doc_type : "DOCUMENT";
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  if (title == "notice cra" || title == "notice rq") title = "NOTICE";
  if (title == "donation receipt") title = "OFFICIAL DONATION RECEIPT";
  if (title == "rrsp receipt") title = "RRSP CONTRIBUTION RECEIPT";
  return title;
}

}  // namespace

// Deterministic for a given document and page, since nothing in it depends on time or randomness.
std::string render_page_png(const Document& doc, int page) {
  Canvas canvas;
  // Uses the last character of the id, plus the page, to vary the filler lines from page to page
  // and document to document.
  const int seed = static_cast<int>(doc.id.back()) + page * 7;
  // The form's header band: issuer, slip type and year.
  canvas.fill(0, 0, kPageWidth, kBandHeight, kBand);
  const std::string issuer = doc.issuer.value_or("Unknown issuer");
  // The issuer prints at scale 2 when it fits between the margins, otherwise at scale 1, which may
  // still run past the right edge and be cut off by fill.
  canvas.text(kMargin, 26, issuer, Canvas::text_width(issuer, 2) <= kPageWidth - 2 * kMargin ? 2 : 1, kInk);
  int title_right = kPageWidth - kMargin;
  if (doc.tax_year) {
    const std::string year = std::to_string(*doc.tax_year);
    // The year is right-aligned to the margin; with a 4-digit year it starts at 612 - 40 - 96 =
    // 476, leaving the title 452 - 40 = 412 pixels.
    const int year_left = kPageWidth - kMargin - Canvas::text_width(year, kYearScale);
    canvas.text(year_left, kTitleTop, year, kYearScale, kInk);
    title_right = year_left - kTitleGap;
  }
  draw_title(canvas, title_of(doc), title_right);
  // Right-aligned at scale 1 just above the bottom of the band.
  const std::string page_label = "PAGE " + std::to_string(page) + " / " + std::to_string(doc.pages);
  canvas.text(kPageWidth - kMargin - Canvas::text_width(page_label, 1), 100, page_label, 1, kInk);

  // Lowest box bottom seen so far; starting at 140 keeps the filler below the band on a page with
  // no boxes.
  int lowest = 140;
  for (const auto& field : doc.grid) {
    if (field.page != page) continue;
    // bbox values are fractions of the page; e.g. left 0.25 and width 0.5 give x0 = 153 and x1 =
    // 459, truncating toward zero.
    const int x0 = static_cast<int>(field.left * kPageWidth);
    const int y0 = static_cast<int>(field.top * kPageHeight);
    const int x1 = static_cast<int>((field.left + field.width) * kPageWidth);
    const int y1 = static_cast<int>((field.top + field.height) * kPageHeight);
    canvas.fill(x0, y0, x1, y1, kBoxFill);
    canvas.frame(x0, y0, x1, y1, kInk);
    // The box code in its corner, the caption above the box.
    if (!field.box_code.empty()) {
      // An inked tab 11 pixels high, 6 pixels wider than the code, in the box's top-left corner,
      // with the code printed on it in paper colour.
      canvas.fill(x0, y0, x0 + Canvas::text_width(field.box_code, 1) + 6, y0 + 11, kInk);
      canvas.text(x0 + 3, y0 + 2, field.box_code, 1, kPaper);
    }
    canvas.text(x0, y0 - 10, field.name_en, 1, kInk);
    // What the issuer printed is what was extracted.
    const std::string value = field.extracted_value.value_or("");
    // Scale 2 only when the value fits the box width less 12 pixels; the value is right-aligned 6
    // pixels in and sits 4 pixels above the box's bottom.
    const int scale = Canvas::text_width(value, 2) <= x1 - x0 - 12 ? 2 : 1;
    canvas.text(x1 - 6 - Canvas::text_width(value, scale), y1 - 4 - 7 * scale, value, scale,
                field.sensitive ? kInk : kHandwriting);
    // Tracks the deepest box so the filler starts 30 pixels below it instead of running through
    // the fields.
    lowest = std::max(lowest, y1);
  }
  fine_print(canvas, lowest + 30, kPageHeight - 60, seed);
  // At y = 752, so the filename's 7-pixel glyphs end 33 pixels above the bottom edge.
  canvas.text(kMargin, kPageHeight - kMargin, doc.filename, 1, kFaint);
  return canvas.png();
}

}  // namespace pellcove::local_service

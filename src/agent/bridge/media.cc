// The extension table is what browsers need to run a small site as written: pages,
// style sheets, scripts (module scripts are refused unless served with a JavaScript
// type), data, pictures, fonts and WebAssembly (compileStreaming wants its own type).
// An unknown extension is plain text, which a browser shows and never runs.
#include "agent/bridge/media.h"

#include <string_view>

#include "common/fs.h"
#include "common/text.h"

namespace orvantis::bridge {
namespace {

struct MediaType {
  std::string_view suffix;
  std::string_view type;
};

constexpr MediaType MEDIA_TYPES[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".xhtml", "application/xhtml+xml"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".cjs", "text/javascript"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".xml", "text/xml"},
    {".py", "text/x-python"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".apng", "image/apng"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".avif", "image/avif"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".vtt", "text/vtt"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

std::string content_type(const std::filesystem::path& file) {
  std::string suffix = text::to_lower_ascii(fs::utf8(file.extension()));
  std::string type = "text/plain";
  for (const MediaType& m : MEDIA_TYPES) {
    if (m.suffix == suffix) type = m.type;
  }
  if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
  return type;
}

}  // namespace orvantis::bridge

// Colours with their transforms, fills and pictures. Each source picture is written once into the
// project's "media" folder, byte for byte.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "pptd/convert/convert.h"

namespace pptd::convert {
namespace {

// Theme colours are stored under the dk and lt slot names, so the text and background names have
// to be translated before the lookup or they would not be found.
std::string fill_slot_alias(const std::string& name) {
  if (name == "tx1") return "dk1";
  if (name == "tx2") return "dk2";
  if (name == "bg1") return "lt1";
  if (name == "bg2") return "lt2";
  return name;
}

// Clamping comes before the cast because colour offsets can push a channel past 255, and
// converting a double outside the range of int is undefined.
int fill_channel(double v) {
  const double rounded = std::round(v);  // half away from zero
  return static_cast<int>(std::clamp(rounded, 0.0, 255.0));
}

// Writes the high digit first and expects 0 to 255, as fill_channel returns; higher bits would be
// masked away.
void fill_hex2(std::string& out, int v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

bool fill_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Takes exactly six digits of either case and no leading "#". Each pair is one channel, so "1F"
// becomes 1 * 16 + 15 = 31.
std::optional<std::array<uint8_t, 3>> parse_hex_rgb(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  std::array<uint8_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    int v = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = text[i * 2 + j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// Yields "$slot" for a colour that can stay tied to the theme, otherwise "#RRGGBB" with two more
// digits when it is translucent. No value means the colour cannot be represented; callers decide
// whether that is a loss, since nothing is recorded here.
std::optional<std::string> convert_color(const ThemeInfo& theme, const XmlNode& node) {
  const XmlNode* choice = nullptr;
  for (const XmlNode& c : node.children) {
    if (c.name == "srgbClr" || c.name == "schemeClr" || c.name == "sysClr") {
      choice = &c;
      break;
    }
  }
  if (choice == nullptr) return std::nullopt;
  std::string base;
  std::string slot;
  if (choice->name == "schemeClr") {
    const auto val = choice->attr("val");
    if (!val) return std::nullopt;
    slot = fill_slot_alias(*val);
    const auto it = theme.colors.find(slot);
    if (it == theme.colors.end()) return std::nullopt;
    base = it->second;
  } else {
    // A system colour has no fixed RGB of its own, so the last value the authoring application
    // saved for it is used.
    const auto val = choice->attr(choice->name == "sysClr" ? "lastClr" : "val");
    if (!val) return std::nullopt;
    base = "#" + *val;
  }
  // A view into base, which therefore must not change while hex is in use, down to the theme
  // comparison. Theme values already carry a "#" and literal ones were just given one, so it is
  // stripped for both.
  std::string_view hex = base;
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  const auto rgb = parse_hex_rgb(hex);
  if (!rgb) return std::nullopt;
  double ch[3] = {double((*rgb)[0]), double((*rgb)[1]), double((*rgb)[2])};
  double alpha = 1;
  bool changed = false;
  // Transforms apply in document order on unrounded, unclamped doubles, and the order changes the
  // result. A channel of 100 with lumMod 50000 then lumOff 50000 gives 50 + 127.5, written as 178;
  // the reverse gives 227.5 * 0.5, written as 114.
  for (const XmlNode& t : choice->children) {
    const auto val = t.number_attr("val");
    // A transform without a number, or one not handled below, rejects the whole colour instead of
    // returning one that is only partly transformed.
    if (!val) return std::nullopt;
    const double v = *val / 100000.0;
    if (t.name == "shade" || t.name == "lumMod") {
      for (double& c : ch) c = c * v;
      changed = true;
    } else if (t.name == "tint") {
      for (double& c : ch) c = (255 - c) * v + c;
      changed = true;
    } else if (t.name == "lumOff") {
      for (double& c : ch) c = c + v * 255;
      changed = true;
    } else if (t.name == "alpha") {
      // Alpha leaves changed unset because it does not touch the channels; the test after the loop
      // checks it separately.
      alpha = std::clamp(v, 0.0, 1.0);
    } else {
      return std::nullopt;
    }
  }
  // Only an untouched, opaque colour may become a theme reference, since a reference cannot carry
  // the transforms. A flattened theme forces literal values.
  if (!changed && alpha == 1 && !theme.flattened) {
    if (choice->name == "schemeClr") return "$" + slot;
    // A literal equal to a theme colour is tied to it too. When several slots share the value, the
    // first by name wins, so accent1 comes before dk1. Case is ignored because theme values are
    // upper case while the source may not be.
    for (const auto& [name, value] : theme.colors) {
      if (fill_iequals(value, "#" + std::string(hex))) return "$" + name;
    }
  }
  std::string out = "#";
  for (double c : ch) fill_hex2(out, fill_channel(c));
  // Alpha is appended as a fourth byte: 50000 becomes 0.5 * 255 = 127.5, rounded to 128 and
  // written "80".
  if (alpha < 1) fill_hex2(out, fill_channel(alpha * 255));
  return out;
}

// Tries solid, gradient and picture in turn. One that cannot be represented falls through to the
// next check, and an empty optional is a successful result meaning no fill. Errors come only from
// convert_image and end the conversion.
oxv::Result<std::optional<oxv::Json>> convert_fill(ConversionContext& context, const XmlNode& node,
                                                   std::string_view element, const Relationships& relationships) {
  if (const XmlNode* solid = node.child("solidFill")) {
    if (auto color = convert_color(context.theme, *solid)) {
      oxv::Json fill = oxv::Json::object();
      fill["type"] = "solid";
      fill["color"] = *color;
      return std::optional<oxv::Json>(std::move(fill));
    }
    record_loss(context, "unsupported_color", element, "omitted", "Solid color or its color transform cannot be represented");
  }
  if (const XmlNode* grad = node.child("gradFill")) {
    oxv::Json stops = oxv::Json::array();
    if (const XmlNode* list = grad->child("gsLst")) {
      for (const XmlNode& gs : list->children) {
        if (gs.name != "gs") continue;
        const auto pos = gs.number_attr("pos");
        const auto color = convert_color(context.theme, gs);
        // Stops without a position or a representable colour are skipped; the number that remains
        // decides below whether a gradient is written.
        if (!pos || !color) continue;
        oxv::Json stop = oxv::Json::object();
        stop["position"] = *pos / 100000.0;
        stop["color"] = *color;
        stops.push_back(std::move(stop));
      }
    }
    if (stops.size() >= 2) {
      const XmlNode* lin = grad->child("lin");
      oxv::Json fill = oxv::Json::object();
      fill["type"] = "gradient";
      fill["gradientType"] = lin ? "linear" : "radial";
      fill["stops"] = std::move(stops);
      // The source angle is in 60000ths of a degree, so 5400000 becomes 90. Without lin the
      // gradient is radial and gets no angle.
      if (lin) fill["angle"] = lin->number_attr("ang").value_or(0) / 60000.0;
      if (grad->child("tileRect") || grad->child("fillToRect")) {
        record_loss(context, "gradient_region", element, "approximated", "Gradient region offsets are not retained");
      }
      return std::optional<oxv::Json>(std::move(fill));
    }
    record_loss(context, "unsupported_gradient", element, "omitted", "Gradient has fewer than two representable color stops");
  }
  if (const XmlNode* blip_fill = node.child("blipFill")) {
    OXV_TRY(oxv::Json image, convert_image(context, *blip_fill, relationships, element));
    // An image without "src" was dropped by convert_image, which has already recorded the reason,
    // so no second loss is added here.
    if (image.contains("src")) {
      image["type"] = "image";
      return std::optional<oxv::Json>(std::move(image));
    }
  }
  for (const char* name : {"pattFill", "grpFill"}) {
    if (node.child(name)) record_loss(context, "unsupported_fill", element, "omitted", std::string(name) + " is not supported");
  }
  return std::optional<oxv::Json>();
}

// The returned object has "src" only when a picture file exists in the project. Dropped pictures
// can still come back with fit and crop set, so callers must test for "src" and not for an empty
// object.
oxv::Result<oxv::Json> convert_image(ConversionContext& context, const XmlNode& blip_fill,
                                     const Relationships& relationships, std::string_view element) {
  oxv::Json image = oxv::Json::object();
  const XmlNode* blip = blip_fill.child("blip");
  if (blip == nullptr) {
    record_loss(context, "missing_image_blip", element, "dropped", "Image has no blip");
    return image;
  }
  // An embedded picture is preferred over a linked one. With neither attribute the id is empty and
  // goes through the same lookup.
  const std::string id = blip->attr("embed").value_or(blip->attr("link").value_or(""));
  const auto rel = relationships.find(id);
  // A dangling relationship is a structural fault and fails the conversion, unlike an external or
  // unsupported picture, which is only recorded as a loss.
  if (rel == relationships.end()) return oxv::fail("Missing image relationship " + id);
  if (rel->second.external) {
    // A part exported before reuses its file, so a logo placed on many slides is written once.
    record_loss(context, "external_image", element, "dropped", "Linked images are not fetched; import stays offline");
  } else if (auto known = context.media.find(rel->second.target); known != context.media.end()) {
    image["src"] = known->second;
  } else {
    const std::string& target = rel->second.target;
    const auto dot = target.rfind('.');
    // The extension alone decides the format, as the bytes are not inspected. A name without a dot
    // is tested whole.
    std::string ext = dot == std::string::npos ? target : target.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "gif" && ext != "webp") {
      record_loss(context, "unsupported_image_format", element, "dropped",
                  "Unsupported image extension " + ext + "; no rasterization attempted");
    } else {
      OXV_TRY(const std::string bytes, read_part(context.package, target, kMaxPictureBytes));
      // Numbers follow the count of exported pictures, so the first is image-1 and dropped ones
      // take no number. The path stays relative to the project, as it is stored in the document.
      const std::string path = "media/image-" + std::to_string(context.media.size() + 1) + "." + ext;
      std::error_code ec;
      // The error code form does not throw, and a folder left by an earlier picture is not an
      // error. The code is not examined; the write below determines the outcome.
      std::filesystem::create_directory(context.output_root / "media", ec);
      OXV_TRY_VOID(write_new_file(context.output_root / path, bytes));
      // Registered only after the write succeeded, so the map does not point to a file that was
      // never created. It also advances the next number.
      context.media.emplace(target, path);
      image["src"] = path;
    }
  }
  oxv::Json fit = oxv::Json::object();
  fit["mode"] = blip_fill.child("stretch") ? "fill" : "cover";
  image["fit"] = std::move(fit);
  if (const XmlNode* rect = blip_fill.child("srcRect")) {
    oxv::Json crop = oxv::Json::object();
    // Offsets are in 100000ths of the picture's size, so l="25000" becomes left 0.25. Sides the
    // source omits are left out of the crop.
    for (const auto& [attr, key] : {std::pair{"l", "left"}, {"t", "top"}, {"r", "right"}, {"b", "bottom"}}) {
      if (auto v = rect->number_attr(attr)) crop[key] = *v / 100000.0;
    }
    image["crop"] = std::move(crop);
  }
  for (const XmlNode& c : blip->children) {
    // A missing amt means fully opaque. Other effects are recorded under their element name,
    // except extLst, which is a container for extensions and not an effect itself.
    if (c.name == "alphaModFix") {
      image["opacity"] = c.number_attr("amt").value_or(100000.0) / 100000.0;
    } else if (c.name != "extLst") {
      record_loss(context, "image_effect", element, "omitted", c.name);
    }
  }
  if (blip_fill.child("tile")) {
    record_loss(context, "image_tile", element, "approximated", "Image tiling mapped to a single cover image");
  }
  return image;
}

}  // namespace pptd::convert

// Small template parts the template tests share: a theme, a master with text styles, a layout with a
// body placeholder, and slide wrappers.
#pragma once
#include <string>

namespace template_test {

// The minor font's a:ea typeface is empty, so an East Asian font can come only from the script
// entries: Hans gives PingFang SC and Hant gives PMingLiU. Georgia and Arial differ so that a test
// can tell a major reference from a minor one. The body colour check expects the dk1 value,
// 111111.
inline const std::string kTheme =
    R"(<a:theme xmlns:a="urn:a"><a:themeElements><a:clrScheme name="t"><a:dk1><a:srgbClr val="111111"/></a:dk1>)"
    R"(<a:lt1><a:srgbClr val="FFFFFF"/></a:lt1></a:clrScheme><a:fontScheme name="f">)"
    R"(<a:majorFont><a:latin typeface="Georgia"/><a:ea typeface=""/></a:majorFont>)"
    R"(<a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:font script="Hans" typeface="PingFang SC"/>)"
    R"(<a:font script="Hant" typeface="PMingLiU"/></a:minorFont></a:fontScheme></a:themeElements></a:theme>)";

// The sizes differ so that a size in a test shows which style was read: 4000 for the title, 2400
// for body level 1, 900 for body level 9 and 1000 for other text. Keep them distinct. Body level 1
// is also the one place that sets a language.
inline const std::string kMaster =
    R"(<p:sldMaster xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)"
    R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>)"
    R"(<p:spPr><a:xfrm><a:off x="457200" y="274638"/><a:ext cx="8229600" cy="1143000"/></a:xfrm></p:spPr></p:sp>)"
    R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="Body"/><p:cNvSpPr/><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr>)"
    R"(<p:spPr><a:xfrm><a:off x="457200" y="1600200"/><a:ext cx="8229600" cy="4525963"/></a:xfrm></p:spPr></p:sp>)"
    R"(</p:spTree></p:cSld><p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="4000"/></a:lvl1pPr></p:titleStyle>)"
    R"(<p:bodyStyle><a:lvl1pPr><a:defRPr sz="2400" lang="zh-CN"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill>)"
    R"(<a:latin typeface="+mn-lt"/><a:ea typeface="+mn-ea"/></a:defRPr></a:lvl1pPr>)"
    R"(<a:lvl9pPr><a:defRPr sz="900"/></a:lvl9pPr></p:bodyStyle>)"
    R"(<p:otherStyle><a:lvl1pPr><a:defRPr sz="1000"/></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>)";

// The body placeholder carries an idx but no type, so its text style has to be found through other
// means than the type attribute. The layout has no text sizes of its own, which leaves the master
// to supply them.
inline const std::string kLayout =
    R"(<p:sldLayout xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)"
    R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)"
    R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="Body"/><p:cNvSpPr/><p:nvPr><p:ph idx="1"/></p:nvPr></p:nvSpPr>)"
    R"(<p:spPr><a:xfrm><a:off x="1270000" y="1270000"/><a:ext cx="2540000" cy="1270000"/></a:xfrm></p:spPr></p:sp>)"
    R"(</p:spTree></p:cSld></p:sldLayout>)";

inline std::string slide_with(const std::string& shapes) {
  // The fragment is inserted as markup without escaping, so callers escape text themselves.
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// A shape; `ph` is a p:ph element or empty, `frame` an a:xfrm or empty.
inline std::string shape(const std::string& id, const std::string& ph, const std::string& frame, const std::string& body,
                         const std::string& name = "Box") {
  // The text body is written even when `body` is empty, so such a shape has a body without
  // paragraphs.
  return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + id + R"(" name=")" + name + R"("/><p:cNvSpPr/><p:nvPr>)" + ph +
         "</p:nvPr></p:nvSpPr><p:spPr>" + frame + "</p:spPr><p:txBody><a:bodyPr lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\"/>" +
         body + "</p:txBody></p:sp>";
}

inline std::string xfrm(long long x, long long y, long long cx, long long cy, const std::string& extra = "") {
  // `extra` is joined directly to the tag name and must start with a space, as in " rot=\"0\"".
  // Offsets and extents are in EMU.
  return "<a:xfrm" + extra + "><a:off x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"/><a:ext cx=\"" +
         std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/></a:xfrm>";
}

}  // namespace template_test

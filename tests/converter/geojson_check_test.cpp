/*
 * Feeds small GeoJSON texts to check_geometries and holds it to two outcomes: an error that names
 * the broken feature, or a result that counts the features without a geometry. The helpers paste
 * raw JSON text into a Point feature and a collection, so a case can put malformed values where
 * numbers belong. The first test looks for a piece of the error text; the second compares the
 * count and the names that were kept.
 */
#include <gtest/gtest.h>

#include "converter/geojson_check.h"

namespace converter::geojson {
namespace {

std::string collection(const std::string& features) {
  return R"({"type":"FeatureCollection","features":[)" + features + "]}";
}

// `coordinates` goes in as raw JSON and `extra` lands right after the type member, so `extra` has
// to bring its own leading comma, as in `,"id":7`.
std::string point(const std::string& coordinates, const std::string& extra = "") {
  return R"({"type":"Feature")" + extra + R"(,"properties":{"name":"p"},"geometry":{"type":"Point","coordinates":)" +
         coordinates + "}}";
}

// A geometry GDAL would read as none fails, naming the feature and what is wrong with it.
TEST(GeoJsonCheck, GeometriesThatAreNoneFailNamingTheFeature) {
  const std::string good = point("[1,2]");
  struct Case {
    std::string text;
    std::string error;
  };
  // Features are numbered from one: the first case puts a good feature in front, so the bad one is
  // feature 2. Features made by point() carry the name "p" and show it; those written out here
  // have no properties and are named by their number alone.
  const std::vector<Case> cases = {
      {collection(good + "," + point(R"("x")", R"(,"id":7)")),
       R"(feature 2 (id 7, name "p") has no valid geometry: the Point's coordinates "x" are not an array)"},
      {collection(point(R"(["1","2"])")), R"(feature 1 (name "p") has no valid geometry: the Point's position ["1","2"] holds "1", not a number)"},
      {collection(point("[1]")), "the Point's position [1] has fewer than two numbers"},
      {collection(R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],"up",[0,0]]]}})"),
       R"(feature 1 has no valid geometry: the Polygon's coordinates "up" are not an array)"},
      {collection(R"({"type":"Feature","geometry":{"type":"Blob","coordinates":[1,2]}})"), R"(the geometry type "Blob" is not a GeoJSON geometry type)"},
      {collection(R"({"type":"Feature","geometry":{"type":"LineString"}})"), R"(the LineString has no "coordinates")"},
      {collection(R"({"type":"Feature","geometry":"here"})"), R"(the geometry "here" is not an object)"},
      {collection(R"({"type":"Feature","geometry":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":{}}]}})"),
       "in its GeometryCollection, the Point's coordinates {} are not an array"},
      {point(R"({"x":1})", R"(,"id":"only")"), R"(feature 1 (id "only", name "p") has no valid geometry)"},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3]]})", "the GeoJSON's geometry is not valid: the MultiPoint's position [3] has fewer than two numbers"},
  };
  for (const auto& c : cases) {
    auto check = check_geometries(c.text);
    ASSERT_FALSE(check) << c.text;
    // A substring is enough, so a case may give just the part of the message it is about.
    EXPECT_NE(check.error().find(c.error), std::string::npos) << c.text << "\n" << check.error();
  }
}

// Null, absent and empty geometries are counted and the first ones named; valid ones of every type
// and text that is no GeoJSON object pass with nothing counted.
TEST(GeoJsonCheck, FeaturesWithoutGeometryAreCountedAndNamed) {
  std::string features = point("[1,2.5,3]");
  features += R"(,{"type":"Feature","geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]]]}})";
  features += R"(,{"type":"Feature","geometry":{"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[0,0],[1,1]]}]}})";
  features += R"(,{"type":"Feature","id":"n1","properties":{"name":"none"},"geometry":null})";
  features += R"(,{"type":"Feature","properties":null})";
  features += R"(,{"type":"Feature","geometry":{"type":"Point","coordinates":[]}})";
  for (int i = 0; i < 12; ++i) features += R"(,{"type":"Feature","geometry":null})";
  auto check = check_geometries(collection(features));
  ASSERT_TRUE(check) << check.error();
  // Null with an id, no geometry member and empty coordinates make three, the loop adds twelve:
  // 15. The three valid features come first, which is why the first name below is feature 4.
  EXPECT_EQ(check->without_geometry, 15u);
  // The list of names has its own limit while the count covers them all; the indexing below relies
  // on this size.
  ASSERT_EQ(check->named.size(), kNamedFeatures);
  EXPECT_EQ(check->named[0], R"(feature 4 (id "n1", name "none"))");
  EXPECT_EQ(check->named[1], "feature 5");
  EXPECT_EQ(check->named[2], "feature 6");

  for (const std::string& text : {collection(""), std::string("[1,2]"), std::string("{\"type\":\"Topology\"}"), std::string("not json")}) {
    auto nothing = check_geometries(text);
    ASSERT_TRUE(nothing) << text;
    EXPECT_EQ(nothing->without_geometry, 0u) << text;
  }
}

}  // namespace
}  // namespace converter::geojson

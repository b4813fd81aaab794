/*
 * Builds the JSON Schemas and description texts that tell the model how to call office_job and the
 * preflight check, and decodes office_job arguments into a typed record. Small builders return
 * schema nodes by value, and larger schemas are nested from them. One page blueprint schema serves
 * both tools, so a change to its elements reaches both. Many rules, such as the shape of an edit
 * operation, exist in the schemas only as description text, so the text and the declared fields
 * have to be kept in step by hand. Schemas are rebuilt on each call, while the two description
 * texts with accessors are built once.
 */
#include "agent/tools/office/office_schema.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "agent/tools/tool_args.h"

namespace agent::tools::office {

namespace {

using oxv::Json;

Json typed(std::string_view type) { return Json{{"type", type}}; }

Json typed(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json string_enum(std::initializer_list<std::string_view> words) {
  Json e = Json::array();
  for (auto w : words) e.push_back(w);
  return Json{{"type", "string"}, {"enum", std::move(e)}};
}

// Takes the node by value and returns the changed copy, so a key can be added inside an
// initialiser list. A key already on the node is overwritten.
Json with(Json node, std::string_view key, Json value) {
  node[std::string(key)] = std::move(value);
  return node;
}

// Entries of an initializer_list are const, so each value is copied into the object even when the
// caller moved it into the list. If a key is listed twice, the later entry wins.
Json props(std::initializer_list<std::pair<std::string_view, Json>> entries) {
  Json p = Json::object();
  for (const auto& [k, v] : entries) p[std::string(k)] = v;
  return p;
}

// Sets no "additionalProperties", which in JSON Schema means that undeclared members are accepted.
// Use closed_style where a misspelt field has to be rejected.
Json object_of(Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; }

Json strings_array() { return Json{{"type", "array"}, {"items", typed("string")}}; }

// For maps whose keys are not known in advance, such as palette names or text slots like
// "@shape:ID/p:N". The key is free, but its value must be a string.
Json open_string_map() { return Json{{"type", "object"}, {"additionalProperties", typed("string")}}; }

// "additionalProperties": false looks only at the "properties" beside it in the same schema
// object. All permitted fields must therefore be in the argument; fields declared in another
// subschema would still be rejected. Chart series use it too, although they are not styles.
Json closed_style(Json properties) {
  return Json{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
}

// No field is required, so a partial style such as {"bold": true} is valid. The names are
// snake_case and the object is closed, so "fontSize" fails instead of being ignored.
Json text_style() {
  return closed_style(props({
      {"role", string_enum({"title", "subtitle", "body", "caption"})},
      {"font_size", typed("number")},
      {"color", typed("string")},
      {"latin_font", typed("string")},
      {"east_asian_font", typed("string")},
      {"font", typed("string", "字体族缩写，或 $name 引用 design_system.fonts")},
      {"bold", typed("boolean")},
      {"italic", typed("boolean")},
      {"line_height", typed("number")},
      {"align", string_enum({"left", "center", "right"})},
      {"vertical_align", string_enum({"top", "middle", "bottom"})},
  }));
}

// The minimum of 15 for the font size applies through the table rule in element_schema. The
// general style takes its font size from the text style, which has no minimum, so dropping the
// table rule would drop this limit too.
Json table_style() {
  return closed_style(props({
      {"font_size", Json{{"type", "number"}, {"minimum", 15}}},
      {"latin_font", typed("string")},
      {"east_asian_font", typed("string")},
      {"header_fill", typed("string")},
      {"header_color", typed("string")},
      {"body_fill", typed("string")},
      {"body_color", typed("string")},
  }));
}

Json shape_style() { return closed_style(props({{"fill", typed("string")}, {"color", typed("string")}})); }

Json line_style() {
  return closed_style(props({{"color", typed("string")},
                             {"line_width", typed("number")},
                             {"line_dash", string_enum({"solid", "dash", "dot"})}}));
}

// Closed with no fields, so {} is the one object that validates. It is the style of kinds that
// take no styling of their own, and leaving out "style" is valid as well.
Json empty_style() { return closed_style(Json::object()); }

// The style of an element of any kind: the text style's fields first, then the fields the other kinds
// add, each taking the definition of the first kind that declares it.
Json general_style() {
  // The text style brings 11 fields. Tables add the two header and two body colours, shapes add
  // "fill", and lines add "line_width" and "line_dash", which makes 18. Starting from the text
  // style also keeps the result closed, so a field outside this union is rejected for every kind.
  Json general = text_style();
  for (const Json& other : {table_style(), shape_style(), line_style()})
    for (const auto& [key, definition] : other["properties"].items())
      if (!general["properties"].contains(key)) general["properties"][key] = definition;
  return general;
}

// In JSON Schema a "properties" test also passes when the member is missing, so an element without
// "kind" would trigger every rule. The element schema requires "kind", so such an element is
// invalid in any case.
Json kind_rule(Json kind_test, Json then) {
  return Json{{"if", Json{{"properties", Json{{"kind", std::move(kind_test)}}}}}, {"then", std::move(then)}};
}

// Works in two layers. The base object declares the fields of all kinds and is closed; the "allOf"
// rules then narrow text, rows and style by kind. The base has to list every field, because a
// closed object does not see fields declared only inside a rule.
Json element_schema() {
  Json chart = Json{{"type", "object"},
                    {"description", "原生图表数据；使用真实categories与series，不以text替代。options遵循受支持图表参数。"}};
  Json series_item = closed_style(props({{"name", typed("string")},
                                         {"values", Json{{"type", "array"}, {"items", typed("number")}}},
                                         {"color", typed("string")}}));
  // Added after closed_style has built the node, because that builder sets no required list.
  // "color" stays optional.
  series_item["required"] = Json::array({"name", "values"});
  chart["properties"] = props({
      {"type", string_enum({"column", "bar", "stacked-column", "stacked-bar", "line", "area", "pie", "donut", "combo",
                            "scatter", "radar"})},
      {"title", typed("string")},
      {"categories", strings_array()},
      {"series", Json{{"type", "array"}, {"minItems", 1}, {"items", std::move(series_item)}}},
      {"options", typed("object")},
      {"source_refs", strings_array()},
      {"source_context", typed("string")},
      {"number_format", typed("string")},
      {"unit", typed("string")},
  });
  // The chart object itself is not closed, unlike its series, so members beyond those declared
  // pass. Categories are required for every chart type, scatter included.
  chart["required"] = Json::array({"type", "categories", "series"});

  Json bounds = object_of(props({{"x", typed("number")},
                                 {"y", typed("number")},
                                 {"w", typed("number")},
                                 {"h", typed("number")},
                                 {"unit", string_enum({"px", "pt", "emu", "relative"})}}));
  // "unit" may be left out, but the four numbers may not. No range is set on them, so the schema
  // accepts a negative or oversized box; the fit on the page is not decided here.
  bounds["required"] = Json::array({"x", "y", "w", "h"});

  // Closed, so a style field placed directly on the element, such as "font_size" beside "text", is
  // rejected. A new element field has to be added to the properties below before any rule can
  // refer to it.
  Json element = Json{{"type", "object"}, {"additionalProperties", false}};
  element["properties"] = props({
      {"id", typed("string")},
      {"kind", string_enum({"text", "shape", "line", "image", "icon", "table", "chart"})},
      {"text", typed("string", "仅用于kind=text；表格必须用rows")},
      {"path", typed("string")},
      {"src", typed("string")},
      {"asset_id", typed("string")},
      {"fit", string_enum({"contain", "cover"})},
      {"shape", typed("string")},
      {"icon", typed("string")},
      {"rows", Json{{"type", "array"},
                    {"minItems", 1},
                    {"items", Json{{"type", "array"}, {"minItems", 1}, {"items", typed("string")}}},
                    {"description",
                     "kind=table必填，二维字符串数组，第一行表头，其后逐行保留数据；不能使用制表符text。表格style用header_fill/"
                     "header_color/body_fill/body_color，不能用role/color。"}}},
      {"chart", std::move(chart)},
      {"z_index", typed("integer")},
      {"allow_overlap_with", with(strings_array(), "description", "只用于有意图文叠放，值为本页实际元素id；不用于掩盖文字重叠")},
      {"source_refs", strings_array()},
      {"overflow", string_enum({"fail", "shrink", "paginate"})},
      {"bounds", std::move(bounds)},
      {"style", general_style()},
      {"style_ref", typed("string", "引用design_system.text_styles，style逐字段覆盖")},
  });
  // The five rules cover the seven kinds once each. When adding a kind to the enum, add it to a
  // rule as well; without one it would accept the full general style and a "text" member.
  Json rules = Json::array();
  // The style here narrows the general one: both schemas apply, so a text element with
  // "header_fill" passes the base but fails this rule.
  rules.push_back(kind_rule(Json{{"const", "text"}},
                            Json{{"required", Json::array({"text"})}, {"properties", Json{{"style", text_style()}}}}));
  // A property schema of false rejects the member whatever its value. A table written as
  // {"kind":"table","text":"a"} fails twice, once for the missing rows and once for having text.
  rules.push_back(kind_rule(Json{{"const", "table"}},
                            Json{{"required", Json::array({"rows"})},
                                 {"properties", Json{{"text", false}, {"style", table_style()}}}}));
  // "text" is barred here too, so words meant to sit on a shape need a text element of their own.
  rules.push_back(kind_rule(Json{{"enum", Json::array({"shape", "icon"})}},
                            Json{{"properties", Json{{"text", false}, {"style", shape_style()}}}}));
  rules.push_back(
      kind_rule(Json{{"const", "line"}}, Json{{"properties", Json{{"text", false}, {"style", line_style()}}}}));
  // Images and charts share the empty style, so {"style":{"color":"#1E293B"}} on a chart is
  // rejected. Chart colours go into the series instead.
  rules.push_back(kind_rule(Json{{"enum", Json::array({"image", "chart"})}},
                            Json{{"properties", Json{{"text", false}, {"style", empty_style()}}}}));
  element["allOf"] = std::move(rules);
  // "overflow" has no default: the author of each element must choose between failing, shrinking
  // and paginating.
  element["required"] = Json::array({"id", "kind", "bounds", "overflow"});
  return element;
}

// integer_range(1, 500) gives {"type":"integer","minimum":1,"maximum":500}. Without a second
// argument the "maximum" key is absent and the range has no upper end. Both limits are inclusive.
Json integer_range(int64_t minimum, std::optional<int64_t> maximum = std::nullopt) {
  Json node{{"type", "integer"}, {"minimum", minimum}};
  if (maximum) node["maximum"] = *maximum;
  return node;
}

// Description of the whole `params` object, and the one place in this schema that explains fields
// it does not declare, such as style_reference. The entries are joined with nothing between them,
// so each must end with its own punctuation. Page numbering differs by field: `source_slide`
// counts from 1, while every ppt_edit `index` counts from 0.
constexpr std::string_view kParamsDescription[] = {
    "该 action 的参数。",
    "ppt_create 可用 output_destination:'workspace|desktop' 选择输出位置，也兼容 "
    "output_path/save_path；desktop 仅在当前用户提示词明确要求保存到桌面时可用。",
    "style_reference 接受用户参考图的绝对路径（单个或 1-4 个路径数组，须在工作区/会话参考资料目录内），用于复刻参考图的视觉风格。",
    "用户提供了企业模板(.pptx/.potx)时在 ppt_create 里带 template:{path, mode?:'clone|brand|strict', cover_layout?, "
    "section_layout?, content_layout?, closing_layout?}——路径必须是用户放在工作区/引用目录/模板库里的文件；先用 template_probe。",
    "按模板填充/丰富时默认显式传 template.mode=clone，outline 每页声明 source_slide（1-based），保留原目录、章节与字号，"
    "遵循模板目录与提示；template_text_replacements 优先取 probe 的稳定文本槽 replacement_key（@shape:ID/p:N 或 "
    "@shape:ID/cell:R:C/p:N），也可用唯一匹配的原文。",
    "生成前 preflight 校验槽位、映射、页序、字体与容量，未匹配、歧义或溢出会阻断生成。",
    "只有用户明确要求借品牌重排时才选择 brand，默认采用 probe 的自动角色选版；只有用户明确点名某个 probe "
    "返回的模板版式时才传四类 layout override，不得凭名称猜测。",
    "仅当 probe.strict_placeholders.supported=true 时可用 strict，且它只让纯文本 agenda/content "
    "继承正文占位符，视觉/图表/表格页继续走确定性布局。",
    "带模板时模板品牌色与字体自动接管，design_plan.palette 可省略。",
    "PPT 可用 outline[].page_type/subtitle/notes/layout_variant/visual/style/source_refs、deck_style 与 design_plan。",
    "显式 PageIR 的 page_ir.pages[].elements[].bounds 坐标允许并驱动实际渲染，单位 pt/px/emu，元素支持 "
    "text/shape/line/image/icon/table/chart；生成前 preflight 检查边界、字体、容量、重叠和 required_assets，无法执行的字段必须修正。",
    "PageIR 超容量表格须在既定页数内显式拆为多个 page，不能依赖 overflow=paginate 自动增加页数。",
    "官网事实页保留 source_refs，图表保留 chart.source_refs，官网图片保留 source_url/source_page/asset_id。",
    "产品发布 design_plan.system 只能是 launch-premium/launch-stage/launch-editorial；layout_variant 只能用引擎受控名称。",
    "visual 结构为 {source, path?, reference_path?, asset_type, asset_treatment:'preserve|crop|regenerate', "
    "fit:'contain|cover', focal_point, prompt?, aspect_ratio, subject_position, style_role, placement}。",
    "regenerate 时原 path 移到 reference_path。",
    "chart.type 支持 column/bar/stacked-column/stacked-bar/line/area/pie/donut/combo/scatter，并可带 options；没有真实比例时禁止 "
    "pie/donut。",
    "outline 的 chart/table 是页面唯一主证据。",
    "outline 表格会保持至少 15pt 并在超容量时拆页；严格页数任务默认 fail closed，只有用户明确接受增加页数时才传 "
    "allow_table_pagination=true。",
    "target 为文件绝对路径的 ppt_edit 支持 "
    "set_object_text/set_title/set_subtitle/set_bullets/set_notes/set_chart_data/set_visual_crop/add_slide/delete_slide/"
    "rebuild_slide，所有 index 都是 0-based；对象级文本编辑格式为 {op:'set_object_text',index,object_id:'<manifest "
    "object_id>',text?,bullets?}，object_id 必须取 resolved_params.slide_object_manifest 中当前 index "
    "对应的文字对象，页面重排后不得按页码自行拼接；title/subtitle 使用 text，body 优先使用非空 text 并按换行拆成正文段落、否则使用 "
    "bullets 字符串数组，chart/visual/table 不得伪装为文本对象；图表数据原位编辑使用 {op:'set_chart_data',index,object_id:'<manifest "
    "chart object_id>',chart:{...}}，图片裁切原位编辑使用 {op:'set_visual_crop',index,object_id:'<manifest visual "
    "object_id>',crop:{left,top,right,bottom}}；旧 set_title/set_subtitle/set_notes 的文本字段继续统一使用 text，例如 "
    "{op:'set_subtitle',index:0,text:'副标题'}。",
    "rebuild_slide 格式为 {op:'rebuild_slide',index,slide,page_ir?}，slide 直接取 params.resolved.json 的 "
    "outline[index]；deck_style/design_plan 可放 ppt_edit params 顶层或该 op 内。",
    "支持无模板 DirectEngine 文件及显式 template.mode=brand 的原生 PageIR 页；品牌页必须提供完整 page_ir（取 "
    "resolved_params.page_ir.pages[index] 再修改）且无 source_slide，原 layout/master/theme 依赖闭包必须相同。",
    "clone/strict/顺序锁定模板保持拒绝。",
    "template/deck_style/design_plan 默认继承 SHA 绑定的 resolved sidecar。",
    "inspect_ppt 会读回 page_type/layout_name/visual/notes/has_chart/has_table。",
};

// Describes the edit mode that works together with `revision_pages` and `ops`. The two count
// differently: revision_pages [3, 5] has to come with operations on index 2 and 4, one for each
// page.
constexpr std::string_view kEditModeDescription[] = {
    "仅用户明确要求补充或改写现有克隆稿正文时使用。",
    "区别于只修标记失败页的自动续跑：必须同时传当前expected_sha256和1-based revision_pages，ops只能逐页replace_template_text现有稳定槽。",
    "正文页须同时通过当前SHA绑定侧车与授权原模板的实际角色、源页映射和XML哈希核验，原模板须在工作区或会话引用目录内。",
    "封面/目录/章节/结尾不允许，历史错误标签也不能绕过。",
    "整批容量失败不写盘，成功后旧视觉/字体/宿主证据失效并重新审校。",
    "普通继续和自动修复不得以此扩大编辑范围。",
};

// The schema declares an entry of `ops` as a plain object, so these sentences are all it says
// about the fields of an operation. A renamed or added operation must be changed here by hand,
// since validation against the schema would not notice the difference.
constexpr std::string_view kOpsDescription[] = {
    "editable_ooxml 原稿支持 {op:'set_text_color',index,object_id:'<manifest "
    "object_id>',color:'#1E293B'}；仅限本页对象 edit_ops 声明的能力，顶层 expected_sha256 必填。",
    "只改该段全部 runs 字色，不修改文本、字体、字号、强调、换行和几何。",
    "editable_ooxml 原稿的多 run 文字用 {op:'set_text_runs',index,object_id:'<manifest "
    "object_id>',runs:['第一段新文字','第二段新文字']}：runs 是纯字符串数组，按原文顺序每个 run 一段新文字，个数与清单中该对象的 runs "
    "相同，不是清单里的 run 对象。",
    "其他 ppt_edit 的 0-based 原位操作：克隆页支持 "
    "{op:'replace_template_text',index,template_text_replacements:{'@shape:ID/p:N':'新文案'}}，表格使用 @shape:ID/cell:R:C/p:N。",
    "槽从当前 run_state.pages[].text_residual_slots 或 template_text_slots 读取，保留源字号/原框/母版，未匹配或超容拒绝。",
    "白底表格继承浅灰提示色且当前审校标记low_contrast时，支持 "
    "{op:'repair_template_prompt_contrast',index,slots:['@shape:ID/cell:R:C/p:N']}，顶层params必须传当前expected_sha256。",
    "只修原outline已填充槽的识别提示色，复用同表已有可读正文色，禁止自定义颜色/字体/字号/位置；内容不变，缺字库不属于该操作。",
    "正文克隆页第一行有色表头另用 {op:'repair_template_header_contrast',index,slots:['@shape:ID/cell:1:C/p:N']}，同样必须传当前expected_sha256。",
    "须有最新完整审校保存在run_state的当前槽rendered_contrast_findings和revision，系统仅复用同排同底色同字号/"
    "粗细表头已有的唯一可读填充，仅替换识别浅灰提示色；缺证据、保护页、混合字色或歧义配色拒绝，禁止自定义颜色和重画。",
    "仅修复标记失败页，之后重新 inspect_deck。",
    "完整当前参数由哈希绑定 resolved.json 自动恢复。",
    "另有独立受限操作 "
    "{op:'restore_template_media',expected_template_sha256:'原模板SHA256'}，必须单独提交一个op，不指定index/"
    "path，不混正文修改；仅恢复历史EMF/WMF转PNG的原模板关系，不改幻灯片/讲稿，写回后所有视觉/宿主证据失效。",
    "原模板只能来自当前SHA绑定clone侧车且通过会话引用路径授权。",
    "其他非克隆页操作遵循上面的安全子集。",
    "旧clone稿遗漏原讲义依赖或改成引擎默认备注纸张时，可单独提交 "
    "{op:'restore_template_print_settings',expected_template_sha256:'原模板SHA256'}，顶层params.expected_sha256必须绑定当前稿；"
    "不带index/path、不混其他op。",
    "仅从已授权原模板恢复原handoutMaster依赖闭包和notesSz，拒绝依赖/内容类型冲突及自定义纸张，不改幻灯片、讲稿、字号、母版或页序；"
    "写回后重新读回/整稿审校，旧字体、视觉和宿主证据全部失效。",
    "旧brand稿无PageIR时，只有inspect_deck已将当前SHA的均匀底色低对比证据写入run_state，才可提交 "
    "{op:'repair_brand_text_contrast',index,slots:['@shape:ID/p:N']} 并同时传顶层expected_sha256。",
    "slots只能取brand_contrast_findings，系统限定命名文字形状、保持几何和字体、固定替换为已通过像素对比校验的深色；背景复杂、"
    "证据过期、混合字色或重叠裁切均不允许借此操作宣称修复。",
};

// `deck_patch` is declared as an array without an item schema, so the form of an entry is stated
// only in text. Operations here address objects by stable id, in contrast to the page index used
// by `ops`.
constexpr std::string_view kDeckPatchDescription[] = {
    "基于稳定 object_id 的 OfficeDeckDocument v2 局部修改；与 ops 二选一，文件目标下由后端解析为 DirectEngine ops。",
    "讲稿格式 {op:'set_notes',object_id:'<manifest notes object_id>',notes:'讲稿'}，必须用 notes 而非 text，不能用 slide_id "
    "替代 notes object_id。",
    "稳定对象取 inspect_ppt.data.slide_object_manifest 或当前 SHA 绑定 resolved.json；缺会话状态时后端从该 sidecar 恢复，过期文件拒绝。",
    "仅补讲稿不需要把已通过的幻灯片标成失败。",
};

// Goes with an enum of the two lower-case words. normalize_qa_policy is more lenient, accepting
// other letter case and surrounding spaces, but it knows the same two words, so a new policy has
// to be added in both places.
constexpr std::string_view kQaPolicyDescription[] = {
    "质量门禁策略；所有 Agent 新建默认 required。",
    "required 必须提供与 outline 同页数的 page_ir 并先 ppt_preflight；非 clone 页有实际元素，clone 页 elements 留空并保留 source_slide。",
    "缺蓝图会在规划/写盘前拒绝，门禁失败不得宣称通过。",
};

// Takes the array by reference so that its length is deduced and sentences can be added without a
// count to update. No separator is inserted. Adjacent literals without a comma already form one
// entry, so where an entry ends makes no difference to the joined text.
template <std::size_t N>
std::string joined(const std::string_view (&sentences)[N]) {
  std::string out;
  for (auto s : sentences) out += s;
  return out;
}

// Built from the inside out: a source, then the place where a requirement is addressed, then the
// requirement itself. One requirement can thus be met in several slots, each with several sources.
// An empty "sources" list validates, but leaving the key out does not.
Json template_requirement_coverage() {
  // None of the three fields is required, so a source may consist of
  // {"kind":"not_available","reason":"..."} with no reference.
  Json source = object_of(props({{"kind", string_enum({"local_file", "website", "user_provided", "not_available"})},
                                 {"reference", typed("string")},
                                 {"reason", typed("string")}}));
  Json addressed = object_of(props({{"output_page", integer_range(1)},
                                    {"slot_key", typed("string")},
                                    {"content", typed("string")},
                                    {"sources", Json{{"type", "array"}, {"items", std::move(source)}}}}));
  addressed["required"] = Json::array({"output_page", "slot_key", "content", "sources"});
  Json item = object_of(props({{"requirement_id", typed("string")},
                               {"addressed_by", Json{{"type", "array"}, {"items", std::move(addressed)}}}}));
  item["required"] = Json::array({"requirement_id", "addressed_by"});
  return Json{{"type", "array"}, {"items", std::move(item)}};
}

}  // namespace

// Shared by the create and preflight schemas, so a blueprint that validates for one also validates
// for the other. It returns a fresh value each time, which lets a caller embed it or change it
// without affecting the other tool.
Json page_ir_params_schema() {
  Json root{{"type", "object"},
            {"description",
             "逐页可编辑蓝图。非clone页elements驱动实际渲染。文本样式放style内，必须使用role/font_size/color，不能用fontSize或把font_size"
             "放元素顶层。标题、正文、注释按模板字号区分，深色模板底用浅字。clone页elements留空。"}};
  // One entry of the font map, which a style can refer to by "$name". The three names inside are
  // optional, but no others are accepted.
  Json font_entry = Json{{"type", "object"},
                         {"properties", props({{"font", typed("string")},
                                               {"latin_font", typed("string")},
                                               {"east_asian_font", typed("string")}})},
                         {"additionalProperties", false}};
  // Closed at this level and in its font entries, while palette names are free. The text styles
  // are plain objects whose fields go unchecked here; a misspelt field is caught in an element's
  // own style but not in a shared one.
  Json design_system{{"type", "object"}, {"additionalProperties", false}};
  design_system["properties"] = props({
      {"palette", open_string_map()},
      {"fonts", Json{{"type", "object"}, {"additionalProperties", std::move(font_entry)}}},
      {"text_styles",
       Json{{"type", "object"},
            {"additionalProperties", typed("object", "现有text样式字段，可用style_ref单继承、font、$name颜色别名")}}},
  });
  // Pages are open objects with nothing required, whereas the elements inside them are closed. An
  // unknown page member passes validation, an unknown element member does not.
  Json page = object_of(props({
      {"page_id", typed("string")},
      {"page_type", typed("string")},
      {"source_slide", integer_range(1)},
      {"template_text_replacements", open_string_map()},
      {"required_assets", strings_array()},
      {"checks", object_of(props({{"max_text_lines", integer_range(1, 100)}}))},
      {"background", typed("string", "#RRGGBB；省略时继承模板背景")},
      {"elements", Json{{"type", "array"}, {"items", element_schema()}}},
  }));
  root["properties"] = props({
      {"schema", string_enum({"oxvantis.page_ir.v1"})},
      {"design_system", std::move(design_system)},
      {"pages", Json{{"type", "array"}, {"items", std::move(page)}}},
  });
  // "schema" has to be present and accepts a single value, so a blueprint in another format is
  // rejected at once. "pages" may be empty as far as this schema goes.
  root["required"] = Json::array({"schema", "pages"});
  return root;
}

// Prepares the deeper nodes first and then moves them into `params`, so each of them is empty
// after its move and must not be reused further down.
Json office_job_params_schema() {
  // uniqueItems rejects a page listed twice, which would break the pairing of one operation per
  // page. Numbers start at 1, so 0 is rejected.
  Json revision_pages{{"type", "array"}, {"minItems", 1}, {"uniqueItems", true}, {"items", integer_range(1)}};
  revision_pages["description"] = "content_revision明确请求的1-based成稿正文页集合，须与ops的0-based index集合完全对应，每页一个op。";
  // Every field here is optional, "path" included, and the default mode is given in words, not as
  // a schema "default". Validation therefore leaves a missing mode missing.
  Json template_node = typed("object", "企业模板设置。提供 path 且省略 mode 时默认 clone；brand 或 strict 必须显式声明。clone "
                                       "逐页复制原始 source_slide，不重绘模板页。");
  template_node["properties"] = props({
      {"path", typed("string")},
      {"mode", with(string_enum({"brand", "strict", "clone"}), "description", "默认 clone；仅用户明确要求借品牌重排时传 brand")},
      {"page_sequence", typed("boolean", "brand/strict 要求 outline 页数等于模板源页数；clone 要求 source_slide "
                                         "子序列严格递增且不重复，允许显式删页。")},
      {"clone_slides", typed("boolean", "显式启用源页克隆；mode=clone 会自动启用。")},
      {"cover_layout", typed("string")},
      {"section_layout", typed("string")},
      {"content_layout", typed("string")},
      {"closing_layout", typed("string")},
  });
  template_node["additionalProperties"] = true;
  // Declares just the fields that matter when template pages are cloned. Others named in the text,
  // such as page_type or notes, get through because the item is explicitly left open.
  Json outline_item{{"type", "object"}};
  outline_item["properties"] = props({
      {"source_slide", integer_range(1)},
      {"template_text_replacements", open_string_map()},
      {"template_body", with(strings_array(), "description",
                             "仅空白正文壳可用；后端决定无重叠区域并继承母版正文字号/字体，超容量请精简，禁止缩字。")},
  });
  outline_item["additionalProperties"] = true;
  Json outline = typed("array", "每页声明 source_slide 及 template_text_replacements。仅 probe.body_fill.supported=true 的空白正文页可用 "
                                "template_body 填充；clone 不接受普通 bullets/chart/table/visual，不会静默忽略。");
  outline["items"] = std::move(outline_item);

  // Only the type and the text are set here; fields, then openness, follow. Nothing in `params` is
  // marked required, since what is needed depends on the action.
  Json params = typed("object", joined(kParamsDescription));
  params["properties"] = props({
      {"path", typed("string", "ppt_open_existing 的已授权原稿 .pptx 路径；原稿只读")},
      {"output_dir", typed("string", "ppt_open_existing 的工作区新项目目录，不能已存在。保存原稿、可编辑副本和版本绑定")},
      {"target", typed("string", "inspect_ppt 必须明确指定本地文件路径；文件读取走 DirectEngine。兼容 path 别名，但冲突或缺目标会拒绝。")},
      {"edit_mode", with(string_enum({"content_revision"}), "description", joined(kEditModeDescription))},
      {"revision_pages", std::move(revision_pages)},
      {"expected_sha256", typed("string", "当前待编辑PPTX的SHA-256。content_revision必填，不得用旧版本哈希。")},
      {"ops", with(typed("array", joined(kOpsDescription)), "items", typed("object"))},
      {"deck_patch", typed("array", joined(kDeckPatchDescription))},
      {"output_destination", string_enum({"workspace", "desktop"})},
      {"save_path", typed("string")},
      {"output_path", typed("string")},
      {"qa_policy", with(string_enum({"required", "best_effort"}), "description", joined(kQaPolicyDescription))},
      {"template_contract", typed("object", "template_probe读取的权威原页/目录/提示合同，生成时按真实模板重新校验，不自行改造")},
      {"template_contract_policy",
       object_of(props({{"locked_source_pages", Json{{"type", "array"}, {"items", integer_range(1)}}}}))},
      {"template_requirement_coverage", template_requirement_coverage()},
      {"max_page_count", integer_range(1, 500)},
      {"template", std::move(template_node)},
      {"outline", std::move(outline)},
      {"page_ir", page_ir_params_schema()},
  });
  // Must stay open. Fields such as design_plan, deck_style and logo_path are named in the
  // description texts but not declared above, and a closed object would reject calls that use
  // them.
  params["additionalProperties"] = true;

  Json root{{"type", "object"}};
  // The actions are listed in the description and not as an enum, so an unknown action passes the
  // schema. The 60000 is a schema annotation: record_fields declares `timeout_ms` as optional and
  // repeats no default.
  root["properties"] = props({
      {"action", typed("string", "ppt_create | ppt_open_existing | ppt_edit | inspect_ppt | doc_replace | doc_fill | export_pdf | ping")},
      {"params", std::move(params)},
      {"timeout_ms", Json{{"type", "integer"}, {"default", 60000}}},
  });
  root["required"] = Json::array({"action"});
  return root;
}

// Reuses the page blueprint schema but describes the other nested objects loosely, so an outline
// item or a contract can be any object at this level.
Json ppt_preflight_params_schema() {
  Json root{{"type", "object"}};
  root["properties"] = props({
      {"target", typed("string", "已生成 PPTX 的路径，与 inline 参数互斥，只读使用 SHA 绑定 sidecar")},
      {"page_ir", page_ir_params_schema()},
      {"qa_policy", with(string_enum({"required", "best_effort"}), "default", "required")},
      {"expected_pages", integer_range(1, 500)},
      {"template_path", typed("string")},
      {"template_mode", string_enum({"clone", "brand", "strict"})},
      {"outline", Json{{"type", "array"}, {"items", typed("object")}}},
      {"deck_style", typed("object")},
      {"design_plan", typed("object")},
      {"design_contract", typed("object")},
      {"template_contract", typed("object")},
      {"template_contract_policy", typed("object")},
      {"template_requirement_coverage", Json{{"type", "array"}, {"items", typed("object")}}},
      {"max_page_count", integer_range(1, 500)},
  });
  // At least one alternative must hold: a finished deck named by "target", or a blueprint with its
  // expected page count. Sending "page_ir" without "expected_pages" fails, because there would be
  // no count to compare the pages with.
  root["anyOf"] = Json::array({Json{{"required", Json::array({"target"})}},
                               Json{{"required", Json::array({"page_ir", "expected_pages"})}}});
  return root;
}

const std::string& ppt_preflight_description() {
  // A function-local static is built on the first call, under the language's guarantee for
  // concurrent initialisation, and lives until the program ends. The returned reference therefore
  // stays valid for callers.
  static const std::string text =
      "只读检查 PageIR 页数、源页映射、元素、字体、容量与素材。已生成文件优先只传 target，读取当前 PPTX SHA 绑定的 "
      "resolved.json，不用重传整册蓝图。新建预检传 page_ir+expected_pages，template_path 同时声明与生成一致的 "
      "template_mode（clone/brand/strict，默认 clone）。模板克隆同时提供 outline，检查文本槽替换和空白正文 template_body，不能静默丢内容。"
      "ok=false 时先修正。";
  return text;
}

// The unused parameter is a tag that selects this overload by type. An omitted `params` becomes a
// null Json, not an empty object, so code that reads it must test is_object() first, as the rule
// functions do.
const oxv::Record<OfficeParams>& record_fields(oxv::Of<OfficeParams>) {
  static const oxv::Record<OfficeParams> record("OfficeParams", {}, oxv::required("action", &OfficeParams::action),
                                                oxv::defaulted("params", &OfficeParams::params, oxv::Json()),
                                                oxv::optional("timeout_ms", &OfficeParams::timeout_ms));
  return record;
}

// The binding above decides what is required and what is defaulted. This wrapper adds no checks,
// so a decoded record says nothing about whether the action is known or its parameters fit.
agent_records::tool::ToolResult<OfficeParams> decode_office_params(const oxv::Json& args) { return decode_tool_args<OfficeParams>(args); }

}  // namespace agent::tools::office

namespace agent::tools::office {

namespace {

// The office_job description, one sentence group per rule block; their order is what the model reads.
constexpr std::string_view kOfficeJobDescription[] = {
    "调用本机 Office 引擎制作、打开、编辑或读回 PowerPoint 演示，也处理文档动作。action 取值："
    "ppt_open_existing / ppt_create / ppt_edit / inspect_ppt / doc_replace / doc_fill / export_pdf / ping。"
    "所有路径参数都必须位于工作区或本次会话授权的引用目录内。\n",

    "1) 继续用户自己的 PPTX：用 ppt_open_existing，params.path 为已授权原稿路径，params.output_dir 为工作区内尚不存在的新项目目录；"
    "原稿始终只读、不会被覆盖，系统另建带版本绑定的可编辑项目，之后只改该项目。\n",

    "2) editable_ooxml 原稿：只允许对当前页对象使用其 edit_ops 声明的操作；set_object_text/text 只用于单 run 段落与原生表格单元格；"
    "set_text_runs/runs 是纯字符串数组（每个 run 一段新文字，如 runs:['第一段','第二段']，不是 run 对象），个数必须与原文一致；set_notes/text 须带 object_id；set_text_color/color 用 #RRGGBB，"
    "会为该对象全部段落的所有 run 换色，保留文字、字体、字号、强调、换行与几何；低对比修复只针对当前截图证据点名的对象与颜色，"
    "保存后重新截图核对；每次修改都带当前 expected_sha256，后续调用使用返回的新路径与新 SHA；只用 ops，不用 deck_patch；"
    "不做 set_bullets、重绘、母版修改或增删页；复杂对象保持原样；完整检查走 inspect_deck。\n",

    "3) 生成稿（非 editable_ooxml）：内置引擎直接写出 PPTX，读取与编辑一律用本地文件目标。target 为绝对文件路径时，直接文件编辑支持 "
    "set_object_text、set_title、set_subtitle、set_bullets、set_notes、set_chart_data、set_visual_crop、add_slide、delete_slide、"
    "rebuild_slide，index 全部从 0 开始；set_object_text 必须使用 resolved_params.slide_object_manifest 中当前页文字对象的 object_id"
    "（稳定 id 不是页码）；title/subtitle 用 text，正文用非空 text 按换行拆段，否则用 bullets 字符串数组；图表、图片、表格不得当作文字对象。"
    "写法示例：{op:'set_chart_data',index:0,object_id:'slide-1:chart',chart:{...}} 与 "
    "{op:'set_visual_crop',index:0,object_id:'slide-1:visual',crop:{left:0,top:0,right:0.1,bottom:0}}；原位操作只用清单中的稳定 "
    "object_id 与 edit_ops，不得自拼页面 id。也可改用 deck_patch 数组，由系统按稳定 object_id 对照演示文档解析为最小 ops，"
    "但不得与 ops 混用；AddComment/ResolveComment 在 PPTX 写出后经会话状态事务提交；MoveSlide 按稳定 slide_id 解析并映射为 move_slide。\n",

    "4) rebuild_slide 依据 params.resolved.json 重建一页（版式、图片、图表、讲稿），适用于无模板稿，或显式 template.mode=brand 的原生 PageIR 页；"
    "品牌页须给出完整 page_ir、不带 source_slide，且 layout/master/theme 依赖闭包逐字节相同；clone 与 strict 页从不重绘。\n",

    "5) 质量要求：学习参考材料的结构、主证据、设计体系与跨页节奏；文档（.docx/.md/.txt）先用 doc_to_outline 提炼大纲，再以该大纲作为 "
    "ppt_create 的种子；用户 logo 放在 logo_path（绝对路径），以 contain 方式放在每页右上角安全区，绝不拉伸；视觉参考放在 style_reference"
    "（一个绝对路径或 1 到 4 个路径的数组），仅从中提取配色、字体与构图方向作为受控候选，参考图本身绝不放上幻灯片；事实页保留 source_refs，图表保留 chart.source_refs；"
    "产品发布类演示要填写 design_plan.system/palette/image_budget/rhythm，并使用受控的 layout_variant。\n",

    "6) 企业模板：先调用 template_probe；默认显式传 template.mode=clone，每页声明 source_slide，稳定文本槽用 "
    "template_text_replacements（@shape:ID/p:N 或 @shape:ID/cell:R:C/p:N）；生成前预检槽位、页序、字体与容量；"
    "仅当用户要求按品牌重排时才用 brand；仅当 template_probe.strict_placeholders.supported=true 时才用 strict；clone 永远不是主题套用。\n",

    "7) 显式 PageIR：page_ir.pages[].elements[].bounds 直接驱动渲染，单位 pt/px/emu，并接受边界、字体、容量、重叠与必需素材的预检；超出容量的表格须在既定页数内显式拆成多页。\n",

    "8) 视觉素材：每个 visual 声明 asset_type、asset_treatment、fit 与 focal_point；截图、logo 与证据类素材用 preserve+contain；"
    "照片按构图用 crop+cover；其他素材用 reference_path+regenerate；图片来自已配置的 GPT Image 兼容端点，失败时回落为品牌字体排版；"
    "禁止非等比拉伸与随机图库图；大纲页已有图表或表格时不再加 visual；官网图片保留 source_url/source_page/asset_id。\n",

    "9) 结果里 ok=false 时先读 error.code 与 message，修正参数后再调用；生成前审阅被取消或页数不符时不会写出任何文件。\n"
    "10) 调用格式：params: {action, params, timeout_ms?}。",
};

}  // namespace

const std::string& office_job_description() {
  // The lambda runs once, on the first call, and later calls return the same string. Parts are
  // joined with nothing between them; the line breaks that separate the numbered rules belong to
  // the parts, so a new part needs its own trailing one.
  static const std::string text = [] {
    std::string out;
    for (auto part : kOfficeJobDescription) out += part;
    return out;
  }();
  return text;
}

}  // namespace agent::tools::office

// plot/python/chart.cpp: the Chart class of _plot.
#include "plot/python/chart.hpp"

#include <cmath>

#include "core/py/cls.hpp"
#include "core/text/number_text.hpp"
#include "plot/python/convert.hpp"

namespace vorka::plot::python {

namespace {

using Body = void (*)(const py::Args&, Chart&);

// Methods that change the chart hold it exclusively from before the first conversion to the
// end, so an argument whose conversion calls back into the chart fails cleanly.
template <const py::Signature& Sig, Body B>
PyObject* mutator(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  // The lambda holds everything that can throw: the bodies refuse bad input by throwing Error, and
  // CPython, which calls this function through the method table, cannot take a C++ exception. The
  // lambda yields a py::Ref, and entry hands the raw PyObject* back to the interpreter.
  return py::entry([&]() -> py::Ref {
    // Parsing comes before the borrow, so a call with the wrong arguments ends without the chart
    // being held. The values are converted later, by the body, which asks for them by name. Since
    // `a` is declared first, it also outlives the borrow.
    auto a = Sig.parse(av, an, kw);
    auto chart = py::borrow_mut<Chart>(self);
    // The add and annotate bodies build a local record, check it and append it as their last step.
    // A conversion or check that throws therefore leaves the chart's series and annotations as
    // they were. A new body should keep that order.
    B(a, *chart);
    return py::none();
  });
}

// The name must be spelled as in the method's signature text, since the argument is looked up by
// it. The same holds for each extract call in the bodies below.
Values values_arg(const py::Args& a, std::string_view name) { return convert_arg(a, name, extract_values); }
// Gives one Values per inner sequence and does not compare their lengths. The callers that need
// equal rows (heatmap and surface) check that themselves; box plots and violins accept groups of
// different sizes.
Groups groups_arg(const py::Args& a, std::string_view name) { return convert_arg(a, name, extract_groups); }
std::vector<std::string> labels_arg(const py::Args& a, std::string_view name) {
  return a.extract<std::vector<std::string>>(name);
}
// The result is nullopt for None, so the record can tell a missing label from an empty one.
std::optional<std::string> optional_text(const py::Args& a, std::string_view name) {
  return a.extract_optional<std::string>(name);
}

// Lists read side by side (x[i] with y[i], labels[i] with values[i], a row's cells with the
// columns): an item without its partner would be dropped unseen, so the lengths must agree.
void check_same_length(std::string_view a, std::size_t na, std::string_view b, std::size_t nb,
                       std::string_view unit = "items") {
  // Two empty lists agree and pass. The unit is written after the first count only: x with 3
  // values and y with 2 gives "x and y must have the same length, but x has 3 values and y has 2".
  if (na != nb)
    throw Error(ErrorKind::value,
                fill("{} and {} must have the same length, but {} has {} {} and {} has {}", a, b, a, na, unit, b, nb));
}

// Fields that a body does not set keep the defaults of ChartSeries, such as line_width 2.0, radius
// 4.0 and opacity 0.8. No method here sets the colour, so each series is stored with
// default_series_color.
ChartSeries make_series(SeriesKind kind) {
  ChartSeries s;
  s.kind = kind;
  return s;
}

// The signatures are objects at namespace scope because mutator takes them as reference template
// parameters, which need static storage. Each one serves twice: mutator parses the call with it,
// and the method table at the end points to it.
const py::Signature title_sig{"title($self, title)",
                              "Set the chart title.\n\n"
                              "Args:\n"
                              "    title: the text shown above the plot.",
                              "Chart"};
// A second call replaces the title. An empty string is stored as a title that is set, which the
// record keeps apart from the nullopt of a chart whose title was never given.
void title_body(const py::Args& a, Chart& c) { c.title = a.extract<std::string>("title"); }

const py::Signature size_sig{"size($self, width, height)",
                             "Set the drawing size in pixels.\n\n"
                             "Args:\n"
                             "    width: the width of the drawing.\n"
                             "    height: the height of the drawing.",
                             "Chart"};
void size_body(const py::Args& a, Chart& c) {
  // Both numbers are converted before either is stored: if the height is refused, the chart keeps
  // its old width too, not a mix of the new width and the old height.
  double w = a.extract<double>("width"), h = a.extract<double>("height");
  c.width = w, c.height = h;
}

const py::Signature x_label_sig{"x_label($self, label)",
                                "Set the x axis label.\n\n"
                                "Args:\n"
                                "    label: the text shown under the x axis.",
                                "Chart"};
void x_label_body(const py::Args& a, Chart& c) { c.x_label = a.extract<std::string>("label"); }

const py::Signature y_label_sig{"y_label($self, label)",
                                "Set the y axis label.\n\n"
                                "Args:\n"
                                "    label: the text shown beside the y axis.",
                                "Chart"};
void y_label_body(const py::Args& a, Chart& c) { c.y_label = a.extract<std::string>("label"); }

const py::Signature theme_sig{"theme($self, name)",
                              "Set the theme.\n\n"
                              "Args:\n"
                              "    name: \"light\", \"dark\", \"minimal\" or \"publication\".\n\n"
                              "Raises:\n"
                              "    ValueError: an unknown theme name.",
                              "Chart"};
// Only the style is passed on, so a theme can be chosen before or after series are added, and the
// title, axis labels and size stay as they are. A name such as "Dark" works too, since matching
// ignores case.
void theme_body(const py::Args& a, Chart& c) { apply_theme(c.style, a.extract<std::string>("name")); }

// line, scatter and area share their arguments.
template <SeriesKind K>
void xy_body(const py::Args& a, Chart& c) {
  // The series is a local until the last line. The kind is a template argument, so each method in
  // the table gets its own instance and no kind has to be passed at run time.
  ChartSeries s = make_series(K);
  s.x = values_arg(a, "x");
  s.y = values_arg(a, "y");
  s.label = optional_text(a, "label");
  // Checked before the series reaches the chart, as points are formed from x[i] and y[i]. For
  // example, 3 x values with 2 y values throw here, and the chart still has the series it had
  // before the call.
  check_same_length("x", s.x.size(), "y", s.y.size(), "values");
  // Replaces the 0.8 that ChartSeries starts with. Of the three kinds sharing this body only
  // scatter reads opacity, by the field table in chart.hpp, so line and area need no value of
  // their own.
  if (K == SeriesKind::scatter) s.opacity = 0.7;
  // The move hands the vectors over without copying the data, which can be long. After it, `s`
  // must not be read.
  c.series.push_back(std::move(s));
}
// The label has no default in this signature, unlike the labels of the annotate methods: a caller
// who wants no legend text passes None.
const py::Signature add_line_sig{"add_line($self, x, y, label)",
                                 "Add a line series.\n\n"
                                 "Args:\n"
                                 "    x: the x values (a sequence of numbers).\n"
                                 "    y: the y values, as many as x.\n"
                                 "    label: the legend text, or None.\n\n"
                                 "Raises:\n"
                                 "    ValueError: x and y differ in length.",
                                 "Chart"};
// The parameters are those of add_line, yet a signature of its own is needed: the text carries the
// method's name, and mutator is instantiated per signature. The names x, y and label must stay the
// same in all three, because xy_body looks them up.
const py::Signature add_scatter_sig{"add_scatter($self, x, y, label)",
                                    "Add a scatter series.\n\n"
                                    "Args:\n"
                                    "    x: the x values (a sequence of numbers).\n"
                                    "    y: the y values, as many as x.\n"
                                    "    label: the legend text, or None.\n\n"
                                    "Raises:\n"
                                    "    ValueError: x and y differ in length.",
                                    "Chart"};
const py::Signature add_area_sig{"add_area($self, x, y, label)",
                                 "Add an area series (the region under a line).\n\n"
                                 "Args:\n"
                                 "    x: the x values (a sequence of numbers).\n"
                                 "    y: the y values, as many as x.\n"
                                 "    label: the legend text, or None.\n\n"
                                 "Raises:\n"
                                 "    ValueError: x and y differ in length.",
                                 "Chart"};

// A slice's share of the turn: a negative value would turn back over the others, and a NaN
// would hide its slice and its label.
void check_slice_values(const Values& values) {
  // The test is written as "not at least 0" because a comparison with NaN is false: `values[i] <
  // 0` would let NaN through. Zero passes. For {3, -1} the loop stops at i = 1 and the message
  // names values[1], so the caller can find the item.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!(values[i] >= 0))
      throw Error(ErrorKind::value,
                  fill("slice values must not be negative or NaN, but values[{}] is {}", i, float_debug_text(values[i])));
}

// bar and pie: categories and their values.
template <SeriesKind K>
void labelled_values_body(const py::Args& a, Chart& c) {
  // Labels are converted before values, so when both are bad the caller sees the error about the
  // labels. The lengths are compared only once both lists are complete.
  ChartSeries s = make_series(K);
  s.labels = labels_arg(a, "labels");
  s.values = values_arg(a, "values");
  check_same_length("labels", s.labels.size(), "values", s.values.size());
  // Only a pie divides a turn among its values. Bars take negative numbers, so the bar instance is
  // compiled without this check. Donuts have a body of their own and call the same check there.
  if constexpr (K == SeriesKind::pie) check_slice_values(s.values);
  c.series.push_back(std::move(s));
}
const py::Signature add_bar_sig{"add_bar($self, labels, values)",
                                "Add a bar series.\n\n"
                                "Args:\n"
                                "    labels: the category names.\n"
                                "    values: one number per label.\n\n"
                                "Raises:\n"
                                "    ValueError: labels and values differ in length.",
                                "Chart"};
const py::Signature add_pie_sig{"add_pie($self, labels, values)",
                                "Add a pie.\n\n"
                                "Args:\n"
                                "    labels: the slice names.\n"
                                "    values: one size per label.\n\n"
                                "Raises:\n"
                                "    ValueError: labels and values differ in length, or a value is negative or NaN.",
                                "Chart"};

const py::Signature add_histogram_sig{"add_histogram($self, data, bins)",
                                      "Add a histogram of the data.\n\n"
                                      "Args:\n"
                                      "    data: the values to count (a sequence of numbers).\n"
                                      "    bins: the number of bins, at least 1.\n\n"
                                      "Raises:\n"
                                      "    ValueError: bins is 0.",
                                      "Chart"};
void add_histogram_body(const py::Args& a, Chart& c) {
  ChartSeries s = make_series(SeriesKind::histogram);
  // The Python parameter is called data, but the numbers go into the values field, the one a
  // histogram reads. They are stored as given: no counting into bins happens here, only the number
  // of bins is recorded with them.
  s.values = values_arg(a, "data");
  // The number is unsigned, so the test below for less than 1 catches exactly 0, which is also
  // what a ChartSeries holds when bins was never set.
  s.bins = a.extract<std::uint64_t>("bins");
  // No bins would hold no values: the data would vanish into an empty drawing.
  if (s.bins < 1) throw Error(ErrorKind::value, fill("bins must be at least 1, but it is {}", s.bins));
  c.series.push_back(std::move(s));
}

// box plot and violin: groups with their labels.
template <SeriesKind K>
void groups_body(const py::Args& a, Chart& c) {
  // Only the number of groups is compared with the labels, not the sizes of the groups. For
  // example, data [[1, 2, 3], [4]] with labels ["a", "b"] passes, as 2 groups meet 2 labels.
  ChartSeries s = make_series(K);
  s.groups = groups_arg(a, "data");
  s.labels = labels_arg(a, "labels");
  check_same_length("data", s.groups.size(), "labels", s.labels.size());
  c.series.push_back(std::move(s));
}
const py::Signature add_box_plot_sig{"add_box_plot($self, data, labels)",
                                     "Add a box plot, one box per group.\n\n"
                                     "Args:\n"
                                     "    data: a sequence of groups, each a sequence of numbers.\n"
                                     "    labels: one name per group.\n\n"
                                     "Raises:\n"
                                     "    ValueError: data and labels differ in length.",
                                     "Chart"};
const py::Signature add_violin_sig{"add_violin($self, data, labels)",
                                   "Add a violin plot, one violin per group.\n\n"
                                   "Args:\n"
                                   "    data: a sequence of groups, each a sequence of numbers.\n"
                                   "    labels: one name per group.\n\n"
                                   "Raises:\n"
                                   "    ValueError: data and labels differ in length.",
                                   "Chart"};

const py::Signature add_heatmap_sig{"add_heatmap($self, data)",
                                    "Add a heatmap.\n\n"
                                    "Args:\n"
                                    "    data: the rows of cell values, all as long as the first.\n\n"
                                    "Raises:\n"
                                    "    ValueError: a row differs in length from the first.",
                                    "Chart"};
void add_heatmap_body(const py::Args& a, Chart& c) {
  ChartSeries s = make_series(SeriesKind::heatmap);
  // The loop below starts at row 1 and compares each row with row 0. With no rows or a single one
  // it does not run, so groups[0] is not read from an empty vector. Rows of 3, 3 and 2 cells fail
  // at r = 2, and the message names data[0] and data[2].
  s.groups = groups_arg(a, "data");
  // Cells are as wide as the first row has columns: a longer row would reach past the plot.
  for (std::size_t r = 1; r < s.groups.size(); ++r)
    check_same_length("data[0]", s.groups[0].size(), fill("data[{}]", r), s.groups[r].size());
  c.series.push_back(std::move(s));
}

// The parameter is named labels here and axis_labels in add_polar, although both methods run
// datasets_body. That body picks the name by kind, so renaming a parameter means changing it there
// as well.
const py::Signature add_stacked_bar_sig{"add_stacked_bar($self, labels, datasets)",
                                        "Add stacked bars.\n\n"
                                        "Args:\n"
                                        "    labels: the category names.\n"
                                        "    datasets: (name, values) tuples, each with one value per label.\n\n"
                                        "Raises:\n"
                                        "    ValueError: a dataset's length differs from labels, or an item is not a "
                                        "2-tuple.",
                                        "Chart"};
const py::Signature add_polar_sig{"add_polar($self, axis_labels, datasets)",
                                  "Add a polar (radar) chart.\n\n"
                                  "Args:\n"
                                  "    axis_labels: the names of the spokes.\n"
                                  "    datasets: (name, values) tuples, each with one value per spoke.\n\n"
                                  "Raises:\n"
                                  "    ValueError: a dataset's length differs from axis_labels, or an item is not a "
                                  "2-tuple.",
                                  "Chart"};
template <SeriesKind K>
void datasets_body(const py::Args& a, Chart& c) {
  ChartSeries s = make_series(K);
  // This name is used twice: to look up the argument, which fails unless it matches the signature,
  // and in the length error, so that the message speaks of the parameter the caller wrote. The
  // view points at a string literal, so it stays valid throughout the body.
  const std::string_view labels_name = K == SeriesKind::polar ? "axis_labels" : "labels";
  s.labels = labels_arg(a, labels_name);
  // Each (name, values) tuple becomes a LabelledRow. Its values line up by position with the
  // labels: the second number of each dataset belongs to the second label.
  s.datasets = convert_arg(a, "datasets", extract_datasets);
  // Each dataset is measured against the labels, not against the other datasets. With 3 labels, a
  // second dataset of 2 values throws and is named datasets[1]. With no datasets the loop does not
  // run, whatever the labels. The text made by fill is a temporary that lives until the check
  // returns, long enough for the view taken of it.
  for (std::size_t d = 0; d < s.datasets.size(); ++d)
    check_same_length(labels_name, s.labels.size(), fill("datasets[{}]", d), s.datasets[d].values.size());
  c.series.push_back(std::move(s));
}

const py::Signature add_donut_sig{"add_donut($self, labels, values, hole_ratio)",
                                  "Add a donut (a pie with a hole).\n\n"
                                  "Args:\n"
                                  "    labels: the slice names.\n"
                                  "    values: one size per label.\n"
                                  "    hole_ratio: the hole's radius as a share of the outer one, kept within 0 to "
                                  "0.95.\n\n"
                                  "Raises:\n"
                                  "    ValueError: labels and values differ in length, a value is negative or NaN, "
                                  "or hole_ratio is NaN.",
                                  "Chart"};
void add_donut_body(const py::Args& a, Chart& c) {
  // The steps are those of labelled_values_body plus the hole, whose extra argument is why the
  // donut does not share that template. A check added for pies there has to be added here too.
  ChartSeries s = make_series(SeriesKind::donut);
  s.labels = labels_arg(a, "labels");
  s.values = values_arg(a, "values");
  // Converted before the checks below, so that a hole_ratio of the wrong type is reported ahead of
  // lists that differ in length. All conversions are done before the first check.
  double h = a.extract<double>("hole_ratio");
  check_same_length("labels", s.labels.size(), "values", s.values.size());
  check_slice_values(s.values);
  // A NaN ratio would give the ring no inner edge: every slice would vanish.
  if (std::isnan(h)) throw Error(ErrorKind::value, "hole_ratio must be a number, but it is NaN");
  // Limits the ratio to 0 to 0.95: -0.2 becomes 0, 0.5 stays and 1.5 becomes 0.95, which leaves a
  // ring of one twentieth of the outer radius. The NaN test has to come first, because NaN fails
  // both comparisons here and would be stored unchanged.
  s.hole_ratio = h < 0 ? 0 : h > 0.95 ? 0.95 : h;
  c.series.push_back(std::move(s));
}

const py::Signature add_surface_3d_sig{"add_surface_3d($self, x, y, z)",
                                       "Add a 3D surface.\n\n"
                                       "Args:\n"
                                       "    x: the x values.\n"
                                       "    y: the y values.\n"
                                       "    z: one row per y value, each with one height per x value.\n\n"
                                       "Raises:\n"
                                       "    ValueError: z does not have len(y) rows of len(x) values.",
                                       "Chart"};
void add_surface_3d_body(const py::Args& a, Chart& c) {
  ChartSeries s = make_series(SeriesKind::surface_3d);
  s.x = values_arg(a, "x");
  s.y = values_arg(a, "y");
  // The heights go into groups, outer index for y and inner for x, so groups[j][i] is the height
  // at x[i], y[j]. With 3 x values and 2 y values, z must be 2 rows of 3. Passing 3 rows of 2
  // already fails the next check, which compares 2 with 3.
  s.groups = groups_arg(a, "z");
  // z holds one row for each y, each with one value for each x.
  check_same_length("y", s.y.size(), "z", s.groups.size());
  // This loop starts at row 0, unlike the one for heatmaps, because rows are measured against x
  // and not against the first row. It relies on the check above only for the number of rows.
  for (std::size_t j = 0; j < s.groups.size(); ++j)
    check_same_length("x", s.x.size(), fill("z[{}]", j), s.groups[j].size());
  c.series.push_back(std::move(s));
}

// As with make_series, what a body leaves alone keeps its default from ChartAnnotation: line_width
// 1.5, head_size 8.0 and the dark grey colour, none of which the signatures below offer as a
// parameter.
ChartAnnotation make_annotation(AnnotationKind kind) {
  ChartAnnotation an;
  an.kind = kind;
  return an;
}

// The optional parameters default to None in the signature, and the real default is filled in by
// the body. Leaving an argument out and passing None therefore mean the same.
const py::Signature annotate_text_sig{"annotate_text($self, x, y, text, font_size=None, anchor=None, rotation=None)",
                                      "Add a text annotation at data coordinates.\n\n"
                                      "Args:\n"
                                      "    x, y: the position in data coordinates.\n"
                                      "    text: the text shown.\n"
                                      "    font_size: the size in pixels (12 when None).\n"
                                      "    anchor: \"start\" (default), \"middle\"/\"center\" or \"end\"/\"right\".\n"
                                      "    rotation: the rotation in degrees, or None.",
                                      "Chart"};
void annotate_text_body(const py::Args& a, Chart& c) {
  ChartAnnotation an = make_annotation(AnnotationKind::text);
  an.x = a.extract<double>("x");
  an.y = a.extract<double>("y");
  an.text = a.extract<std::string>("text");
  // The 12 also stands in the docstring above and as the field's default in ChartAnnotation, so a
  // change has to be made in all three places.
  an.font_size = a.extract_optional<double>("font_size").value_or(12.0);
  std::optional<std::string> anchor = optional_text(a, "anchor");
  // An empty optional compares unequal to any string, so None matches neither test and the anchor
  // stays at start, its default. The comparison is exact, including case, and other text leaves
  // start in place as well.
  if (anchor == "middle" || anchor == "center") an.anchor = TextAnchor::middle;
  if (anchor == "end" || anchor == "right") an.anchor = TextAnchor::end;
  // Stays optional in the record, so that no rotation remains distinct from a rotation of 0
  // degrees.
  an.rotation = a.extract_optional<double>("rotation");
  c.annotations.push_back(std::move(an));
}

const py::Signature annotate_arrow_sig{"annotate_arrow($self, x1, y1, x2, y2, label=None)",
                                       "Add an arrow annotation.\n\n"
                                       "Args:\n"
                                       "    x1, y1: where the arrow starts, in data coordinates.\n"
                                       "    x2, y2: where it points, in data coordinates.\n"
                                       "    label: a text shown with the arrow, or None.",
                                       "Chart"};
void annotate_arrow_body(const py::Args& a, Chart& c) {
  ChartAnnotation an = make_annotation(AnnotationKind::arrow);
  // The tail goes into x, y and the head into x2, y2. Swapping the pairs would turn the arrow
  // round, as the head is the end that points.
  an.x = a.extract<double>("x1");
  an.y = a.extract<double>("y1");
  an.x2 = a.extract<double>("x2");
  an.y2 = a.extract<double>("y2");
  an.label = optional_text(a, "label");
  c.annotations.push_back(std::move(an));
}

const py::Signature annotate_hline_sig{"annotate_hline($self, y_value, label=None)",
                                       "Add a horizontal reference line.\n\n"
                                       "Args:\n"
                                       "    y_value: the y value the line marks.\n"
                                       "    label: a text shown with the line, or None.",
                                       "Chart"};
// The horizontal and vertical lines share one body, but their parameters have different names, so
// each needs its own signature. The table must pair this one with the `true` instance, since the
// body looks up x_value only then.
const py::Signature annotate_vline_sig{"annotate_vline($self, x_value, label=None)",
                                       "Add a vertical reference line.\n\n"
                                       "Args:\n"
                                       "    x_value: the x value the line marks.\n"
                                       "    label: a text shown with the line, or None.",
                                       "Chart"};
template <bool Vertical>
void reference_line_body(const py::Args& a, Chart& c) {
  ChartAnnotation an = make_annotation(AnnotationKind::line);
  // A reference line needs one coordinate: x for a vertical line, y for a horizontal one. Both go
  // into the same value field, so it has a meaning only together with the vertical flag set below.
  an.value = a.extract<double>(Vertical ? "x_value" : "y_value");
  an.label = optional_text(a, "label");
  an.vertical = Vertical;
  // Replaces the dark grey default of ChartAnnotation. The colour equals entry 3 of
  // series_palette, so a fourth series coloured from the palette would match it.
  an.color = reference_line_color;
  c.annotations.push_back(std::move(an));
}

const py::Signature annotate_rect_sig{"annotate_rect($self, x, y, width, height, opacity=None)",
                                      "Add a rectangle annotation.\n\n"
                                      "Args:\n"
                                      "    x, y: the corner in data coordinates.\n"
                                      "    width, height: the size in data units.\n"
                                      "    opacity: the fill opacity (0.3 when None).",
                                      "Chart"};
void annotate_rect_body(const py::Args& a, Chart& c) {
  ChartAnnotation an = make_annotation(AnnotationKind::rect);
  an.x = a.extract<double>("x");
  an.y = a.extract<double>("y");
  // The sizes are distances in data units, not a second corner: a rectangle from x = 2 to x = 5 is
  // passed as x 2 and width 3.
  an.width = a.extract<double>("width");
  an.height = a.extract<double>("height");
  // The default applies only when the argument is missing or None: an explicit opacity of 0 is
  // kept as 0. The 0.3 is repeated in the docstring, in annotate_circle and in ChartAnnotation.
  an.opacity = a.extract_optional<double>("opacity").value_or(0.3);
  an.color = shape_fill_color;
  c.annotations.push_back(std::move(an));
}

const py::Signature annotate_circle_sig{"annotate_circle($self, cx, cy, radius, opacity=None)",
                                        "Add a circle annotation.\n\n"
                                        "Args:\n"
                                        "    cx, cy: the centre in data coordinates.\n"
                                        "    radius: the radius in data units.\n"
                                        "    opacity: the fill opacity (0.3 when None).",
                                        "Chart"};
void annotate_circle_body(const py::Args& a, Chart& c) {
  ChartAnnotation an = make_annotation(AnnotationKind::circle);
  // The centre is stored in the same x, y fields that hold the corner of a rectangle, so the kind
  // decides how the pair is read.
  an.x = a.extract<double>("cx");
  an.y = a.extract<double>("cy");
  an.radius = a.extract<double>("radius");
  an.opacity = a.extract_optional<double>("opacity").value_or(0.3);
  // Rectangles and circles read color as their fill, so both replace the grey meant for text and
  // arrows with the lighter shape colour.
  an.color = shape_fill_color;
  c.annotations.push_back(std::move(an));
}

const py::Signature to_svg_sig{"to_svg($self)",
                               "Render the chart.\n\n"
                               "Returns:\n"
                               "    The SVG document as a str.\n\n"
                               "Raises:\n"
                               "    ValueError: no series was added.",
                               "Chart"};
PyObject* chart_to_svg(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    // The method has no parameters, so the parsed result is dropped. The call is there for the
    // check of what the caller passed.
    to_svg_sig.parse(av, an, kw);
    // A shared borrow is enough, as rendering only reads the chart. It still conflicts with the
    // exclusive one of mutator: if a number's conversion during add_line calls to_svg on the same
    // chart, this borrow fails and no half-finished change is drawn.
    auto chart = py::borrow<Chart>(self);
    return py::str(render_chart_svg(*chart));
  });
}

const py::Signature to_html_sig{"to_html($self)",
                                "Export to interactive HTML.\n\n"
                                "Returns:\n"
                                "    The HTML page as a str.\n\n"
                                "Raises:\n"
                                "    ValueError: no series was added.",
                                "Chart"};
PyObject* chart_to_html(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    to_html_sig.parse(av, an, kw);
    // Held until the text is complete, since the renderer takes the chart by reference and makes
    // no copy of it first.
    auto chart = py::borrow<Chart>(self);
    return py::str(render_chart_html(*chart));
  });
}

const py::Signature save_svg_sig{"save_svg($self, path)",
                                 "Write the chart as SVG.\n\n"
                                 "Args:\n"
                                 "    path: the file to write (created or replaced).\n\n"
                                 "Raises:\n"
                                 "    ValueError: no series was added, or the file cannot be written (\"io error: "
                                 "...\").",
                                 "Chart"};
PyObject* chart_save_svg(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = save_svg_sig.parse(av, an, kw);
    auto chart = py::borrow<Chart>(self);
    // The path is converted while the chart is borrowed, and the borrow lasts until the write is
    // over. A failed write surfaces as ValueError, not OSError, because plot errors, the io kind
    // included, are of kind value.
    save_chart_svg(*chart, a.extract<std::string>("path"));
    return py::none();
  });
}

const py::Signature save_sig{"save($self, path)",
                             "Save to a file, the format taken from the extension (.svg, .html or .htm).\n\n"
                             "Args:\n"
                             "    path: the file to write (created or replaced).\n\n"
                             "Raises:\n"
                             "    ValueError: another extension (.png and .pdf are not available), no series was "
                             "added, or the file cannot be written.",
                             "Chart"};
PyObject* chart_save(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = save_sig.parse(av, an, kw);
    auto chart = py::borrow<Chart>(self);
    // Unlike save_svg, the format depends on the path, so an extension that is not supported is
    // one more way for this call to fail, besides an empty chart and a failed write.
    save_chart(*chart, a.extract<std::string>("path"));
    return py::none();
  });
}

PyObject* chart_repr(PyObject* self) {
  return py::entry([&]() -> py::Ref {
    // Even repr has to borrow, so it can fail while a mutator holds the chart, for instance when
    // an argument's conversion tries to print the chart it is being added to.
    auto c = py::borrow<Chart>(self);
    // Shows the size and two counts but no data, so the text stays short for charts of any size. A
    // new chart reports its 800 by 600 default with 0 series and 0 annotations.
    return py::str(fill("Chart({}x{}, {} series, {} annotations)", float_plain_text(c->width),
                        float_plain_text(c->height), c->series.size(), c->annotations.size()));
  });
}

// Each row names a signature twice, as mutator's template argument and as a pointer, and both must
// be the same object: the compiler would accept a row that parses with one and points to another.
// A new method needs a signature, a body and a row here. Methods that only read the chart are
// listed directly, without mutator, as they take a shared borrow. The repr function is cast
// because type slots hold plain void pointers.
const py::ClassSpec<Chart> chart_spec{{
    .name = "Chart",
    .doc = "Chart()\n--\n\n"
        "An empty chart: add series and annotations, then render it with to_svg, to_html or save.",
    .new_ = py::default_new<Chart>,
    .methods =
        {
            {"title", mutator<title_sig, title_body>, &title_sig},
            {"size", mutator<size_sig, size_body>, &size_sig},
            {"x_label", mutator<x_label_sig, x_label_body>, &x_label_sig},
            {"y_label", mutator<y_label_sig, y_label_body>, &y_label_sig},
            {"theme", mutator<theme_sig, theme_body>, &theme_sig},
            {"add_line", mutator<add_line_sig, xy_body<SeriesKind::line>>, &add_line_sig},
            {"add_bar", mutator<add_bar_sig, labelled_values_body<SeriesKind::bar>>, &add_bar_sig},
            {"add_scatter", mutator<add_scatter_sig, xy_body<SeriesKind::scatter>>, &add_scatter_sig},
            {"add_histogram", mutator<add_histogram_sig, add_histogram_body>, &add_histogram_sig},
            {"add_box_plot", mutator<add_box_plot_sig, groups_body<SeriesKind::box_plot>>, &add_box_plot_sig},
            {"add_heatmap", mutator<add_heatmap_sig, add_heatmap_body>, &add_heatmap_sig},
            {"add_pie", mutator<add_pie_sig, labelled_values_body<SeriesKind::pie>>, &add_pie_sig},
            {"add_area", mutator<add_area_sig, xy_body<SeriesKind::area>>, &add_area_sig},
            {"add_stacked_bar", mutator<add_stacked_bar_sig, datasets_body<SeriesKind::stacked_bar>>,
             &add_stacked_bar_sig},
            {"add_violin", mutator<add_violin_sig, groups_body<SeriesKind::violin>>, &add_violin_sig},
            {"add_polar", mutator<add_polar_sig, datasets_body<SeriesKind::polar>>, &add_polar_sig},
            {"add_donut", mutator<add_donut_sig, add_donut_body>, &add_donut_sig},
            {"add_surface_3d", mutator<add_surface_3d_sig, add_surface_3d_body>, &add_surface_3d_sig},
            {"annotate_text", mutator<annotate_text_sig, annotate_text_body>, &annotate_text_sig},
            {"annotate_arrow", mutator<annotate_arrow_sig, annotate_arrow_body>, &annotate_arrow_sig},
            {"annotate_hline", mutator<annotate_hline_sig, reference_line_body<false>>, &annotate_hline_sig},
            {"annotate_vline", mutator<annotate_vline_sig, reference_line_body<true>>, &annotate_vline_sig},
            {"annotate_rect", mutator<annotate_rect_sig, annotate_rect_body>, &annotate_rect_sig},
            {"annotate_circle", mutator<annotate_circle_sig, annotate_circle_body>, &annotate_circle_sig},
            {"to_svg", chart_to_svg, &to_svg_sig},
            {"to_html", chart_to_html, &to_html_sig},
            {"save_svg", chart_save_svg, &save_svg_sig},
            {"save", chart_save, &save_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(chart_repr)}},
}};

}  // namespace

// The one function here with a name visible to other source files: the rest sits in the unnamed
// namespace, so other code reaches the Chart class through this type object.
PyTypeObject* chart_type() { return py::type_object<Chart>(); }

}  // namespace vorka::plot::python

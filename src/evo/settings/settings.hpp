#pragma once
/// evo::Settings: everything one search needs (data, target relationship,
/// building blocks, variable preparation, properties, metric and sizes),
/// with its derived forms evo::Search_settings and evo::Report_settings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/version.hpp>

#include "evo/settings/op_options.hpp"
#include "evo/settings/property_keys.hpp"
#include "evo/settings/variable_options.hpp"
#include "math/data/data_set.hpp"
#include "math/data/text_table.hpp"
#include "math/expr/context.hpp"
#include "math/expr/expression.hpp"

namespace evo {

class Search_settings;
class Report_settings;

/// Row evaluations made with one settings object. Every search thread adds
/// to it through a constant settings object, so it is made of relaxed
/// atomics: threads add once per batch of rows and the value is a progress
/// estimate, ordered with nothing else. Copying copies the current value.
///
/// Search threads add several hundred thousand times a second each, so each
/// thread adds to a cell of its own (cells are shared out among threads in
/// turn) on a cache line of its own: threads never wait for one another's
/// line, and the settings fields they read on every evaluation never share
/// a line with a cell. The value is the sum of the cells; read by one thread
/// it never decreases between resets.
class Evaluation_counter {
public:
    static constexpr std::size_t cells = 8;

    Evaluation_counter() noexcept = default;
    explicit Evaluation_counter(std::int64_t value) noexcept { reset(value); }
    Evaluation_counter(const Evaluation_counter& other) noexcept { reset(other.value()); }
    Evaluation_counter& operator=(const Evaluation_counter& other) noexcept {
        reset(other.value());
        return *this;
    }

    void add(std::int64_t n) const noexcept { cells_[own_cell()].value.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t value() const noexcept {
        std::int64_t sum = 0;
        for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
        return sum;
    }
    /// Sets the count, for a search that starts afresh on the same settings
    /// (while no thread adds).
    void reset(std::int64_t value = 0) const noexcept {
        for (const Cell& c : cells_) c.value.store(0, std::memory_order_relaxed);
        cells_[0].value.store(value, std::memory_order_relaxed);
    }

private:
    struct alignas(64) Cell {
        mutable std::atomic<std::int64_t> value{0};
    };

    static std::size_t own_cell() noexcept {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t cell = next.fetch_add(1, std::memory_order_relaxed) % cells;
        return cell;
    }

    Cell cells_[cells];
};

/// What one prepare() did to the rows. The search must not start when
/// `rows` is 0: every row was filtered out, removed as an outlier or
/// dropped for a missing value (or there was no data).
struct Preparation {
    int received_rows = 0;
    int outlier_rows = 0;
    int filtered_rows = 0;
    int filtered_series = 0;
    int missing_value_rows = 0;
    /// Rows of working_data afterwards.
    int rows = 0;

    bool empty() const noexcept { return rows == 0; }
};

/// A settings record that cannot be used: raised while reading one, with
/// nothing of the record applied.
class Settings_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The complete description of one search. A plain record: one thread builds
/// and prepares it; search threads then share it read-only, except for the
/// `evaluations` counter.
///
/// Input column i of the data sets is context variable i and is described by
/// variable_options[i] (missing entries count as default options). In data
/// laid out by the text import, column 0 is the row number "<row>".
class Settings {
public:
    /// Most unknown functions a target may call (function indices 0 to 1023).
    static constexpr int max_functions = 1024;
    /// Bounds on the engine sizes accepted from a record.
    static constexpr int max_expression_size_limit = 1 << 16;
    static constexpr int predictor_size_limit = 1 << 20;

    std::string name;
    /// String keys and values under dotted paths (keys::...).
    boost::property_tree::ptree properties;
    std::vector<Variable_options> variable_options;
    /// One per function of the target.
    std::vector<Function_options> function_options;
    /// Carried and saved; nothing here reads it.
    std::vector<std::vector<std::string>> string_table;
    math::Expression target;
    /// As received.
    math::Data_set data;
    /// `data` after prepare(); the two subsets below are split from it.
    math::Data_set working_data;
    math::Data_set training_data;
    math::Data_set validation_data;
    math::Context context;
    int fitness_metric = 0;
    /// Most instructions in one equation's program.
    int max_expression_size = 32;
    /// Data rows in a fitness predictor, in records of four rows.
    int predictor_size = 32;
    /// Carried and saved only; the search sizes itself from the machine.
    int island_count;
    Evaluation_counter evaluations;

    explicit Settings(std::string name = std::string());

    // ---- Target and building blocks ----------------------------------------

    /// Installs `target`; when it calls unknown functions (f_ nodes with
    /// indices below max_functions), sizes the function contexts and
    /// function_options to them, rebuilds each function's argument
    /// variables and building blocks, and prepares the data (normalising
    /// when `normalize` is set). Without such calls only the target changes.
    void set_target(const math::Expression& target, bool normalize);

    /// Hands function_options to the context: each function context gets the
    /// enabled operators and all complexities of its entry; the context's own
    /// operator list collects every function's enabled operators (each once)
    /// and its complexities become those of the last function.
    void apply_building_blocks();

    /// Whether the target, or the operator list of a function context, uses
    /// a history operator (delay, sma, wma, mma, smm in either form).
    bool uses_history_operators() const;

    // ---- Data ----------------------------------------------------------------

    /// Replaces the data and the input variables with a text table's
    /// (math::data_from_text_table): variable 0 is "<row>", then one variable
    /// per table column named by its row 1; variable_options gets one entry
    /// per variable (existing entries kept, new ones default) and every
    /// variable is its own raw variable (allowed_raw_vars 0, 1, ...). Ends with
    /// prepare(skip_cleaning, true). Never fails: cells that are not
    /// numbers become NaN.
    Preparation set_data(const math::text_table& table, bool skip_cleaning);
    /// The same from columns already converted (names "<row>" first, then
    /// one per data column; the data set's columns in that order).
    Preparation set_data(math::Text_table_data columns, bool skip_cleaning);
    /// The variables of set_data without data: the context's names (and
    /// raw variables) and one Variable_options each. `data` is not touched,
    /// so a caller can set the target before the data arrive and prepare
    /// them once.
    void set_variables(std::vector<std::string> names);

    /// Rebuilds working_data from data: outliers, filters and missing values
    /// (unless skip_cleaning), weights from keys::weight_expression,
    /// normalisation (when normalize; the applied values go to the
    /// *_effective options), smoothing (unless skip_cleaning), then
    /// split_data(). Never throws for bad data or bad option texts; texts
    /// that do not parse read as NaN.
    Preparation prepare(bool skip_cleaning, bool normalize);

    /// Splits working_data into training_data and validation_data by the
    /// split properties and sets the context's history depth and raw-variable
    /// count. Every row is kept in both subsets (with a tiny weight outside
    /// its own) when forced, or when the target or a function context uses
    /// a history operator.
    void split_data(bool force_keep_all_rows);

    /// Whether input `input` is referred to by the target, by the weight
    /// expression, or by an active option expression (smoothing axis and
    /// weight, normalisation offset and scale, filter) of a variable that the
    /// target or the weight expression refers to.
    bool uses_variable(int input) const;

    /// Removes every input column that nothing uses and whose name is not
    /// one of metric_column_names(), from both data sets, the context and
    /// variable_options, and renumbers the target's variable references.
    /// Returns the number of columns removed.
    int drop_unused_columns();

    /// Column names kept by drop_unused_columns although nothing refers to
    /// them: the metrics read them.
    static const std::vector<std::string>& metric_column_names();

    /// States the target in terms of the data as received: y = R with y
    /// normalised becomes y = R * scale + offset; every normalised variable
    /// v elsewhere becomes (v - offset) / scale. Offsets and scales that the
    /// last normalisation could not apply add no node.
    void denormalize_target();

    // ---- Derived settings ----------------------------------------------------

    /// A copy prepared for searching: normalised, computed columns created,
    /// unused columns dropped and the preparation folded into the data.
    /// Sub-expressions that could not become computed columns because the
    /// data's columns do not match the context's variables are named in
    /// `unreplaced` when given; the search then evaluates them as they are.
    std::shared_ptr<Search_settings> make_search_settings(std::vector<std::string>* unreplaced = nullptr) const;

    /// A copy for reporting and evaluating: data prepared without
    /// normalisation, split, and the target denormalised.
    std::shared_ptr<Report_settings> make_report_settings() const;

    // ---- Properties ------------------------------------------------------------

    /// The key's value; its fallback when absent or not convertible.
    template <class T>
    T get(const Property_key<T>& key) const {
        return properties.get<T>(key.path, key.fallback);
    }
    template <class T>
    T get(const Property_key<T>& key, const T& fallback) const {
        return properties.get<T>(key.path, fallback);
    }
    /// Stores the value's text, creating the intermediate nodes.
    template <class T>
    void set(const Property_key<T>& key, const T& value) {
        properties.put<T>(key.path, value);
    }
    template <class T>
    bool has(const Property_key<T>& key) const {
        return has_property(key.path);
    }
    /// Removes every node named like the key's last part under its parent.
    template <class T>
    void remove(const Property_key<T>& key) {
        remove_property(key.path);
    }
    bool has_property(const std::string& path) const;
    void remove_property(const std::string& path);

    int data_mode() const { return get(keys::data_mode); }
    void set_data_mode(int v) { set(keys::data_mode, v); }
    int data_custom_split_mode() const { return get(keys::data_custom_split_mode); }
    void set_data_custom_split_mode(int v) { set(keys::data_custom_split_mode, v); }
    double data_custom_train_fraction() const { return get(keys::data_custom_train_fraction); }
    void set_data_custom_train_fraction(double v) { set(keys::data_custom_train_fraction, v); }
    double data_custom_validation_fraction() const { return get(keys::data_custom_validation_fraction); }
    void set_data_custom_validation_fraction(double v) { set(keys::data_custom_validation_fraction, v); }
    double data_custom_history_fraction() const { return get(keys::data_custom_history_fraction); }
    void set_data_custom_history_fraction(double v) { set(keys::data_custom_history_fraction, v); }
    int max_delays_per_variable(int fallback = 0) const { return get(keys::max_delays_per_variable, fallback); }
    void set_max_delays_per_variable(int v) { set(keys::max_delays_per_variable, v); }
    std::string weight_expression() const { return get(keys::weight_expression); }
    void set_weight_expression(const std::string& v) { set(keys::weight_expression, v); }
    bool has_weight_expression() const { return has(keys::weight_expression); }
    void remove_weight_expression() { remove(keys::weight_expression); }
    bool final_form_simplified() const { return get(keys::final_form_simplified); }
    void set_final_form_simplified(bool v) { set(keys::final_form_simplified, v); }
    bool display_simplifications() const { return get(keys::display_simplifications); }
    void set_display_simplifications(bool v) { set(keys::display_simplifications, v); }
    bool expanding_simplifications() const { return get(keys::expanding_simplifications); }
    void set_expanding_simplifications(bool v) { set(keys::expanding_simplifications, v); }
    int override_max_history_offset(int fallback) const { return get(keys::override_max_history_offset, fallback); }
    void set_override_max_history_offset(int v) { set(keys::override_max_history_offset, v); }
    bool has_override_max_history_offset() const { return has(keys::override_max_history_offset); }
    void remove_override_max_history_offset() { remove(keys::override_max_history_offset); }
    int excursion_min_duration() const { return get(keys::excursion_min_duration); }
    void set_excursion_min_duration(int v) { set(keys::excursion_min_duration, v); }
    double excursion_switch_penalty() const { return get(keys::excursion_switch_penalty); }
    void set_excursion_switch_penalty(double v) { set(keys::excursion_switch_penalty, v); }
    double excursion_up_weight() const { return get(keys::excursion_up_weight); }
    void set_excursion_up_weight(double v) { set(keys::excursion_up_weight, v); }
    double excursion_down_weight() const { return get(keys::excursion_down_weight); }
    void set_excursion_down_weight(double v) { set(keys::excursion_down_weight, v); }

    // ---- Archive ---------------------------------------------------------------

    /// Text archive layout (class version 0): name, two random UUID texts,
    /// properties, variable_options, function_options, string_table, target,
    /// fitness_metric, data, context, fitness_metric again (the reader keeps
    /// this one), max_expression_size, predictor_size, island_count,
    /// evaluations. Writing or reading notifies the thread's
    /// Serialize_progress. Reading fills a fresh record, checks it, prepares
    /// it and only then replaces this one, so a failed read (an archive
    /// exception, or Settings_error for a record that cannot be used) leaves
    /// this object as it was.
    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()

private:
    /// Sizes the function contexts and function_options to the functions the
    /// target calls and rebuilds their variables and building blocks; false
    /// (nothing changed) without calls below max_functions.
    bool build_functions();
    /// Consistency repairs and limits applied to a record just read.
    void check_loaded();
    /// The first steps of both derivations, on a fresh copy of the source.
    void begin_derivation();
};

/// Settings prepared for a search (make_search_settings).
class Search_settings : public Settings {
public:
    using Settings::Settings;
    explicit Search_settings(const Settings& source) : Settings(source) {}
};

/// Settings prepared for reporting and evaluation (make_report_settings).
class Report_settings : public Settings {
public:
    using Settings::Settings;
    explicit Report_settings(const Settings& source) : Settings(source) {}
};

/// The largest number of rows any node of `e` looks back: the windows of
/// history operators added up along each path from the root, the largest
/// sum over all paths (capped below 2^31 - 1).
int target_history_depth(const math::Expression& e);

}  // namespace evo

BOOST_CLASS_VERSION(::evo::Settings, 0)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/uuid/uuid_serialize.hpp>

#include "evo/settings/serialize_progress.hpp"
#include "evo/settings/settings.hpp"
#include "kel/bounded_list.hpp"
#include "kel/nesting_guard.hpp"
#include "kel/text_iarchive.hpp"

namespace evo::archive_detail {

using boost::property_tree::ptree;
using boost::serialization::make_nvp;

/// Deepest property tree accepted; the keys of a search nest three levels.
constexpr std::size_t max_tree_depth = 64;

template <class Archive>
boost::serialization::item_version_type read_item_version(Archive& ar) {
    boost::serialization::item_version_type item_version(0);
    if (boost::serialization::library_version_type(3) < ar.get_library_version())
        ar >> make_nvp("item_version", item_version);
    return item_version;
}

/// Stands in for a property tree in the archive, with the layout of Boost's
/// own tree serialisation (children as a collection of (key, tree) pairs,
/// then the value) but reading children straight into place, each count
/// bounded by the input and the nesting bounded by max_tree_depth.
struct Tree_io {
    ptree* tree;

    template <class Archive>
    void save(Archive& ar, unsigned version) const;
    template <class Archive>
    void load(Archive& ar, unsigned version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

/// Stands in for one (key, tree) child: saves `item`, loads into a new
/// child of `parent`.
struct Tree_item_io {
    const ptree::value_type* item;
    ptree* parent;

    template <class Archive>
    void save(Archive& ar, unsigned /*version*/) const {
        ar << make_nvp("first", item->first);
        const Tree_io child{const_cast<ptree*>(&item->second)};
        ar << make_nvp("second", child);
    }
    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        std::string key;
        ar >> make_nvp("first", key);
        ptree& child = parent->push_back(ptree::value_type(key, ptree()))->second;
        Tree_io io{&child};
        ar >> make_nvp("second", io);
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

template <class Archive>
void Tree_io::save(Archive& ar, unsigned /*version*/) const {
    const boost::serialization::collection_size_type count(tree->size());
    ar << make_nvp("count", count);
    const boost::serialization::item_version_type item_version(
        boost::serialization::version<ptree::value_type>::value);
    ar << make_nvp("item_version", item_version);
    for (const auto& child : *tree) {
        const Tree_item_io item{&child, nullptr};
        ar << make_nvp("item", item);
    }
    ar << make_nvp("data", tree->data());
}

template <class Archive>
void Tree_io::load(Archive& ar, unsigned /*version*/) {
    thread_local std::size_t depth = 0;
    const kel::Nesting_guard guard(depth, max_tree_depth, "settings properties nested too deeply");
    boost::serialization::collection_size_type count;
    ar >> make_nvp("count", count);
    read_item_version(ar);
    tree->clear();
    for (std::size_t i = 0; i < count; ++i) {
        Tree_item_io item{nullptr, tree};
        ar >> make_nvp("item", item);
    }
    ar >> make_nvp("data", tree->data());
}

/// Stands in for the list of lists of strings, each inner list read as a
/// kel::Bounded_list so no count can claim more than the input holds.
struct String_table_io {
    std::vector<std::vector<std::string>>* table;

    template <class Archive>
    void save(Archive& ar, unsigned /*version*/) const {
        const boost::serialization::collection_size_type count(table->size());
        ar << make_nvp("count", count);
        const boost::serialization::item_version_type item_version(
            boost::serialization::version<std::vector<std::string>>::value);
        ar << make_nvp("item_version", item_version);
        for (auto& row : *table) {
            const kel::Bounded_list<std::string> list{&row};
            ar << make_nvp("item", list);
        }
    }
    template <class Archive>
    void load(Archive& ar, unsigned /*version*/) {
        boost::serialization::collection_size_type count;
        ar >> make_nvp("count", count);
        read_item_version(ar);
        table->clear();
        for (std::size_t i = 0; i < count; ++i) {
            table->emplace_back();
            kel::Bounded_list<std::string> list{&table->back()};
            ar >> make_nvp("item", list);
        }
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

boost::uuids::uuid random_uuid() {
    boost::uuids::random_generator generate;
    return generate();
}

}  // namespace evo::archive_detail

// The stand-ins must be read and written exactly like what they stand for.
namespace boost::serialization {
template <>
struct implementation_level<evo::archive_detail::Tree_io> : implementation_level<property_tree::ptree> {};
template <>
struct tracking_level<evo::archive_detail::Tree_io> : tracking_level<property_tree::ptree> {};
template <>
struct implementation_level<evo::archive_detail::Tree_item_io>
    : implementation_level<property_tree::ptree::value_type> {};
template <>
struct tracking_level<evo::archive_detail::Tree_item_io> : tracking_level<property_tree::ptree::value_type> {};
template <>
struct implementation_level<evo::archive_detail::String_table_io>
    : implementation_level<std::vector<std::vector<std::string>>> {};
template <>
struct tracking_level<evo::archive_detail::String_table_io>
    : tracking_level<std::vector<std::vector<std::string>>> {};
}  // namespace boost::serialization

namespace evo {

using archive_detail::String_table_io;
using archive_detail::Tree_io;
using boost::serialization::make_nvp;

template <class Archive>
void Settings::save(Archive& ar, unsigned /*version*/) const {
    ar << make_nvp("name", name);
    // The UUIDs are archive primitives: their 36 characters with no length
    // in front, as every writer of the record puts them.
    const boost::uuids::uuid first_uuid = archive_detail::random_uuid();
    const boost::uuids::uuid second_uuid = archive_detail::random_uuid();
    ar << make_nvp("uuid", first_uuid);
    ar << make_nvp("uuid", second_uuid);
    const Tree_io tree{const_cast<boost::property_tree::ptree*>(&properties)};
    ar << make_nvp("properties", tree);
    kel::save_list(ar, "variable_options", variable_options);
    kel::save_list(ar, "function_options", function_options);
    const String_table_io table{const_cast<std::vector<std::vector<std::string>>*>(&string_table)};
    ar << make_nvp("string_table", table);
    ar << make_nvp("target", target);
    ar << make_nvp("fitness_metric", fitness_metric);
    ar << make_nvp("data", data);
    ar << make_nvp("context", context);
    ar << make_nvp("fitness_metric", fitness_metric);
    ar << make_nvp("max_expression_size", max_expression_size);
    ar << make_nvp("predictor_size", predictor_size);
    ar << make_nvp("island_count", island_count);
    const std::int64_t count = evaluations.value();
    ar << make_nvp("evaluations", count);
    Serialize_progress::current().finished();
}

template <class Archive>
void Settings::load(Archive& ar, unsigned /*version*/) {
    Settings fresh;
    boost::uuids::uuid uuid{};
    ar >> make_nvp("name", fresh.name);
    ar >> make_nvp("uuid", uuid);
    ar >> make_nvp("uuid", uuid);
    Tree_io tree{&fresh.properties};
    ar >> make_nvp("properties", tree);
    kel::serialize_list(ar, "variable_options", fresh.variable_options);
    kel::serialize_list(ar, "function_options", fresh.function_options);
    String_table_io table{&fresh.string_table};
    ar >> make_nvp("string_table", table);
    ar >> make_nvp("target", fresh.target);
    ar >> make_nvp("fitness_metric", fresh.fitness_metric);
    ar >> make_nvp("data", fresh.data);
    ar >> make_nvp("context", fresh.context);
    // The record carries the metric twice; the later one counts.
    ar >> make_nvp("fitness_metric", fresh.fitness_metric);
    ar >> make_nvp("max_expression_size", fresh.max_expression_size);
    ar >> make_nvp("predictor_size", fresh.predictor_size);
    ar >> make_nvp("island_count", fresh.island_count);
    std::int64_t count = 0;
    ar >> make_nvp("evaluations", count);
    fresh.evaluations.reset(count);
    fresh.check_loaded();
    fresh.prepare(false, true);
    *this = std::move(fresh);
    Serialize_progress::current().finished();
}

void Settings::check_loaded() {
    if (max_expression_size < 1 || max_expression_size > max_expression_size_limit)
        throw Settings_error("invalid settings record: max_expression_size " + std::to_string(max_expression_size) +
                             " is outside 1.." + std::to_string(max_expression_size_limit));
    if (predictor_size < 1 || predictor_size > predictor_size_limit)
        throw Settings_error("invalid settings record: predictor_size " + std::to_string(predictor_size) +
                             " is outside 1.." + std::to_string(predictor_size_limit));
    int highest = -1;
    std::vector<const math::Expression*> stack{&target};
    while (!stack.empty()) {
        const math::Expression* node = stack.back();
        stack.pop_back();
        if (node->op.id == math::op::f_) highest = std::max(highest, node->op.misc_index);
        for (const auto& a : node->args) stack.push_back(&a);
    }
    if (highest >= max_functions)
        throw Settings_error("invalid settings record: the target calls function " + std::to_string(highest) +
                             ", more than " + std::to_string(max_functions) + " functions");
    // One function context and one options entry per function the target
    // calls: a record that disagrees is brought in line the way set_target
    // builds them, so the search never looks past either list.
    const std::size_t functions = static_cast<std::size_t>(highest + 1);
    if (functions > 0 && (function_options.size() != functions || context.function_context.size() != functions ||
                          context.num_functions != static_cast<std::int32_t>(functions)))
        build_functions();
    // Without calls to rebuild from, the count at least never claims more
    // function contexts than there are.
    const auto contexts = static_cast<std::int32_t>(context.function_context.size());
    if (context.num_functions < 0 || context.num_functions > contexts) context.num_functions = contexts;
}

template void Settings::save(boost::archive::text_oarchive&, unsigned) const;
template void Settings::load(boost::archive::text_iarchive&, unsigned);
template void Settings::load(kel::Text_iarchive&, unsigned);

}  // namespace evo

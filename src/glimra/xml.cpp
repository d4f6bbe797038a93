/*
 * Saves and loads the public records as XML archive texts, each under a fixed element name. Single
 * records go through kel::save_xml and kel::load_xml. Vectors are wrapped in kel::Bounded_list for
 * both directions. The expression request writes two named elements into one archive here and
 * reads them back through `read`, which builds kel's XML input archive on the archive locale.
 */
#include "glimra/xml.hpp"

#include <sstream>

#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "kel/archive.hpp"
#include "kel/bounded_list.hpp"

namespace glimra {

using boost::serialization::make_nvp;

namespace {

template <class T>
std::string save_list(const char* name, const std::vector<T>& items) {
    // Bounded_list holds a pointer to a non-const vector, so the const is cast away to wrap the
    // vector for saving.
    const kel::Bounded_list<T> list{const_cast<std::vector<T>*>(&items)};
    return kel::save_xml(name, list);
}

// Our reader with the archive streams' locale, so "nan" and "inf" read.
template <class Load>
void read(const std::string& text, Load load) {
    std::istringstream is(text);
    // The locale is set before the archive is built, so the header and every value are parsed with
    // it.
    is.imbue(kel::archive_locale());
    // The archive is given the text's length, and no_codecvt keeps it from replacing the stream's
    // locale.
    kel::Xml_iarchive ar(is, text.size(), boost::archive::no_codecvt);
    load(ar);
    // finish runs only after `load` returns; an exception thrown by `load` skips it.
    ar.finish();
}

template <class T>
void load_one(const std::string& text, const char* name, T& item) {
    kel::load_xml(text, name, item);
}

template <class T>
void load_list(const std::string& text, const char* name, std::vector<T>& items) {
    kel::Bounded_list<T> list{&items};
    load_one(text, name, list);
}

}  // namespace

std::string save_xml(const data_set& record) { return kel::save_xml("data_set", record); }
std::string save_xml(const search_options& record) { return kel::save_xml("search_options", record); }
std::string save_xml(const search_progress& record) { return kel::save_xml("search_progress", record); }
std::string save_xml(const server_info& record) { return kel::save_xml("server_info", record); }
std::string save_xml(const solution_frontier& record) { return kel::save_xml("solution_frontier", record); }
std::string save_xml(const std::vector<solution_info>& records) { return save_list("vector_solution_info", records); }

void load_xml(const std::string& text, data_set& record) { load_one(text, "data_set", record); }
void load_xml(const std::string& text, search_options& record) { load_one(text, "search_options", record); }
void load_xml(const std::string& text, search_progress& record) { load_one(text, "search_progress", record); }
void load_xml(const std::string& text, server_info& record) { load_one(text, "server_info", record); }
void load_xml(const std::string& text, solution_frontier& record) { load_one(text, "solution_frontier", record); }
void load_xml(const std::string& text, std::vector<solution_info>& records) {
    load_list(text, "vector_solution_info", records);
}

std::string save_expression_request(const std::string& expression, const series_and_rows& rows) {
    std::ostringstream os;
    os.imbue(kel::archive_locale());
    {
        // The archive lives in its own scope, so its destructor writes the closing element before
        // os.str() is taken.
        kel::Xml_oarchive ar(os);
        ar << make_nvp("expression", expression);
        kel::save_list(ar, "series_and_rows", rows);
    }
    return os.str();
}

void load_expression_request(const std::string& text, std::string& expression, series_and_rows& rows) {
    // Reading must follow the order of save_expression_request: "expression" first, then
    // "series_and_rows".
    read(text, [&](kel::Xml_iarchive& ar) {
        ar >> make_nvp("expression", expression);
        kel::serialize_list(ar, "series_and_rows", rows);
    });
}

// Outputs use the same bounded list wrapping as the solution_info vector.
std::string save_outputs(const std::vector<double>& outputs) { return save_list("outputs", outputs); }
void load_outputs(const std::string& text, std::vector<double>& outputs) { load_list(text, "outputs", outputs); }

}  // namespace glimra

// NumPy evaluates the Python text of a formula as the evaluator does.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "math/data/text_table.hpp"
#include "math/expr/context.hpp"
#include "math/expr/evaluator.hpp"
#include "math/expr/parser.hpp"
#include "math/expr/python_printer.hpp"

namespace {

// Parses one formula over the context's variables. The test requires the parser to return -1 and
// reports the text if it does not, but the expression is returned either way so the comparison can
// still run.
math::Expression read(const std::string& text, const math::Context& context) {
    math::Expression e;
    EXPECT_EQ(math::parse(text, context, e), -1) << text;
    return e;
}

// The text evaluated by NumPy gives what the evaluator gives, row by row,
// NaN and the infinities included.
TEST(Python_printer, NumPyAgreesWithTheEvaluator) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // x and y each take all eleven values and z takes four, so the table has 11 * 11 * 4 = 484
    // rows. Every pairing of NaN, the infinities, zero and negative bases appears at least once.
    const std::vector<double> grid = {-2.5, -1, -0.5, 0, 0.5, 1, 1.5, 2, nan, inf, -inf};
    // Three columns, each started with two cells of which the second holds the column's name. The
    // value cells are appended after them.
    math::text_table table(3);
    for (auto& column : table) column = {"", ""};
    table[0][1] = "x";
    table[1][1] = "y";
    table[2][1] = "z";
    std::vector<double> xs, ys, zs;
    for (double x : grid)
        for (double y : grid)
            for (double z : {-1.0, 0.0, 2.0, nan}) {
                xs.push_back(x);
                ys.push_back(y);
                zs.push_back(z);
            }
    // Seventeen significant digits bring each double back unchanged through text, so the table and
    // the file NumPy loads hold the same values. Non-finite values come out as the words the
    // script and the parse below both accept.
    const auto cell = [](double v) {
        std::ostringstream s;
        s.precision(17);
        s << v;
        return s.str();
    };
    for (std::size_t i = 0; i < xs.size(); ++i) {
        table[0].push_back(cell(xs[i]));
        table[1].push_back(cell(ys[i]));
        table[2].push_back(cell(zs[i]));
    }
    // The context takes its variable names from the table, so x, y and z are inputs 0 to 2 in the
    // order of the columns.
    const math::Text_table_data data = math::data_from_text_table(table);
    math::Context c;
    c.variable_names = data.names;
    c.num_inputs = static_cast<std::int32_t>(data.names.size());

    // Beyond one formula per function, "x - y - z", "x/y/z" and "x^y^z" check that the Python text
    // groups chains the way the evaluator does. "-(x^2) + (-x)^2" checks how negation binds
    // against powers.
    const std::vector<std::string> formulas = {
        "x + y*z - x/y", "x^y", "(x^2)^z", "-(x^2) + (-x)^2", "sin(x) + cos(y)*tan(z)", "exp(x) - log(y)",
        "sqrt(x) + abs(y)", "atan2(x, y) + asin(z) + acos(z) + atan(x)", "sinh(x) + cosh(y) + tanh(z)",
        "asinh(x)", "acosh(y)", "atanh(z/2)", "atanh(z)", "floor(x) + ceil(y) + round(x)", "round(y/2)",
        "sgn(x) + step(y)", "min(x, y) + max(y, z)", "mod(x, y)", "if(x, y, z)", "require(x)",
        "between(x, y, z)", "constrain(x, y, z)", "equal(x, y) + less(x, y) + less_or_equal(y, z)",
        "greater(x, z) + greater_or_equal(x, y)", "and(x, y) + or(y, z) + xor(x, z) + not(y)",
        "logistic(x) + gauss(y)", "x = y", "x - y - z", "x/y/z", "x^y^z"};

    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the string's own
    // writable buffer.
    std::string dir = "/tmp/glimra-python-XXXXXX";
    ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
    {
        std::ofstream values(dir + "/values.txt");
        for (std::size_t i = 0; i < xs.size(); ++i)
            values << cell(xs[i]) << ' ' << cell(ys[i]) << ' ' << cell(zs[i]) << '\n';
        std::ofstream texts(dir + "/formulas.txt");
        for (const std::string& f : formulas) {
            // A formula with no Python form would give an empty optional, and every formula here
            // must have one.
            const std::optional<std::string> p = math::print_python(read(f, c), c);
            ASSERT_TRUE(p) << f;
            texts << *p << '\n';
        }
    }
    // Warnings are silenced so that NaN and division by zero go through quietly. broadcast_to
    // turns a result that does not depend on every variable into one value per row. repr(float)
    // prints the shortest text that gives the double back.
    const std::string script =
        "import numpy as np\n"
        "np.seterr(all='ignore')\n"
        "v = np.loadtxt('" + dir + "/values.txt')\n"
        "x, y, z = v[:, 0], v[:, 1], v[:, 2]\n"
        "for line in open('" + dir + "/formulas.txt'):\n"
        "    r = np.broadcast_to(eval(line, {'np': np}, {'x': x, 'y': y, 'z': z}), x.shape)\n"
        "    print(' '.join(repr(float(t)) for t in r))\n";
    {
        // The unnamed stream is closed at the end of this statement, before the script is run.
        std::ofstream(dir + "/check.py") << script;
    }
    const std::string command = std::string(GLIMRA_PYTHON) + " " + dir + "/check.py > " + dir + "/out.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3 with NumPy is needed (scripts/install-deps.sh)";

    std::ifstream out(dir + "/out.txt");
    std::string line;
    for (const std::string& f : formulas) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream values(line);
        const math::Expression e = read(f, c);
        for (std::size_t row = 0; row < xs.size(); ++row) {
            std::string word;
            ASSERT_TRUE(values >> word);
            // Python prints non-finite values as nan, inf and -inf, and these three words are
            // mapped to the doubles directly.
            const double got = word == "nan" ? nan : word == "inf" ? inf : word == "-inf" ? -inf : std::stod(word);
            const double want = math::evaluate_tree(e, data.data, 0, static_cast<int>(row), c);
            // A non-finite result must match exactly, with any NaN matching any NaN. A finite one
            // may differ by 1e-12 relative, but never less than 1e-12 absolute: for want = 0.001
            // the bound is 1e-12, and for want = 1e6 it is 1e-6.
            if (std::isnan(want) || std::isinf(want)) {
                EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want)
                    << "x=" << xs[row] << " y=" << ys[row] << " z=" << zs[row] << ": " << got << " vs " << want;
            } else {
                EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want)))
                    << "x=" << xs[row] << " y=" << ys[row] << " z=" << zs[row];
            }
        }
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

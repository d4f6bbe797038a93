// glimra-search: searches a data file for formulas and prints the Pareto
// front, without a server or a client.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "search_tool/search_tool.hpp"

namespace {

// A volatile sig_atomic_t is the kind of object a signal handler may write; the search only reads
// it through hooks.interrupted.
volatile std::sig_atomic_t interrupt_requested = 0;

// The first Ctrl-C ends the search and the front is still printed; a
// second one ends the program at once.
extern "C" void on_interrupt(int) {
    // Putting back the default action means a second SIGINT kills the process instead of setting
    // the flag again.
    interrupt_requested = 1;
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string program = argc > 0 ? argv[0] : "glimra-search";
    glimra::Tool_options options;
    glimra::Tool_search search;
    try {
        // Input errors thrown as Tool_input_error get their own exit status; any other exception
        // gives 1.
        options = glimra::parse_tool_options(argc, argv);
        if (options.help) {
            std::cout << glimra::tool_usage(program);
            return 0;
        }
        search = glimra::prepare_search(options, [](const std::string& line) { std::cerr << line << std::endl; });
        if (search.dropped_rows > 0)
            std::cerr << "Left out " << search.dropped_rows << " rows of the data file without a target value\n";
        if (search.dropped_test_rows > 0)
            std::cerr << "Left out " << search.dropped_test_rows << " rows of the test file without a target value\n";
    } catch (const glimra::Tool_input_error& e) {
        std::cerr << e.what() << "\n";
        return glimra::tool_input_error_status;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }

    try {
        // Progress goes to standard error and the front to standard output, so only standard error
        // is tested; with standard output piped, the progress line is still redrawn.
        const bool terminal = ::isatty(STDERR_FILENO) == 1;
        glimra::Run_hooks hooks;
        hooks.terminal = terminal;
        hooks.interrupted = [] { return interrupt_requested != 0; };
        hooks.report = [terminal](const std::string& line) {
            // Redraw one line in place on a terminal; plain lines elsewhere.
            if (terminal)
                std::cerr << "\r" << line << "\x1b[K" << std::flush;
            else
                std::cerr << line << std::endl;
        };
        // The handler is installed only for the search; once it returns, Ctrl-C ends the program
        // while the front is printed.
        std::signal(SIGINT, on_interrupt);
        const glimra::Run_result run = glimra::run_search(search, options, hooks);
        std::signal(SIGINT, SIG_DFL);
        // Ends the line that was redrawn in place.
        if (terminal) std::cerr << "\n";
        if (run.interrupted) std::cerr << "Interrupted: the front found so far follows.\n";

        const std::vector<glimra::Front_entry> entries =
            glimra::front_entries(run.front, search, glimra::Choice_rule::score, glimra::Final_fit::all_rows);
        const bool with_test = search.test.has_value();
        std::cout << (options.json ? glimra::front_json(run, search.target, entries, with_test)
                                   : glimra::front_table(entries, with_test))
                  << std::flush;
        // If writing the front failed, the stream's error state turns the exit status into 1.
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
}

#include <iostream>

int main() {
    std::cerr << "Glimra Dedicated Server 0.99.6 Beta (build 2710)\n";
    return 1;
}

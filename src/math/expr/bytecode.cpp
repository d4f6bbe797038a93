#include "math/expr/bytecode.hpp"

namespace math {

int RegisterOp::arg_count() const {
    const int n = op::min_args(op.id);
    return n < 3 ? n : 3;
}

}  // namespace math

// The framework library's anchor source; its modules sit beside it.
namespace framework {}

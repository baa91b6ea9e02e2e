// The shell library's anchor source; its modules sit beside it.
namespace zentrel_desktop {}

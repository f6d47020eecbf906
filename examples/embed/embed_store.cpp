// A C++ program embedding Tcl with the Thread package linked in (statically
// in the source tree's build, the installed shared library when built on
// its own against an install), and a persistent store of its own: type "dir", one file per key in a
// directory. The script below binds shared arrays to it with
// "tsv::array bind name dir:<directory>", so values written by any thread go
// to the files and come back from them in a later binding or a later run.
//
//   embed_store <directory>
//
// The directory is made when it does not exist (its parent must); an
// argument that starts with "-" is never taken for one (write ./-name for
// such a directory), and every fault ends the run with one line on
// standard error.
//
// The store keeps no global state: each binding has its own Dir_Store, and
// the package calls its operations with that array's lock held, one at a time.
#include <tcl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "threadpkg.h"

namespace {

struct Dir_Store {
    std::string directory;
    DIR *walk = nullptr;  // open between firstKey and the end of the walk
    std::string walkKey;  // the key last delivered by the walk
    std::string error;    // text of the last failure, for lastError
};

// Keys may hold any character, file names may not: a key's file is named by
// the hexadecimal digits of its bytes.
std::string
Dir_FileName(const std::string &key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : key) {
        name += digits[c >> 4];
        name += digits[c & 0xf];
    }
    return name.empty() ? std::string("-") : name; // "-" is the empty key
}

bool
Dir_KeyOf(const char *name, std::string *key)
{
    key->clear();
    if (std::strcmp(name, "-") == 0) {
        return true;
    }
    size_t length = std::strlen(name);
    if (length == 0 || length % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < length; i += 2) {
        unsigned value = 0;
        for (size_t j = i; j < i + 2; j++) {
            char c = name[j];
            if (c >= '0' && c <= '9') {
                value = value * 16 + static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
            } else {
                return false;
            }
        }
        *key += static_cast<char>(value);
    }
    return true;
}

int
Dir_Fail(Dir_Store *store, const std::string &what)
{
    store->error = what + ": " + std::strerror(errno);
    return -1;
}

// Reads a whole file into a buffer from Tcl_Alloc; false if it cannot be read.
bool
Dir_ReadFile(const std::string &path, char **value, Tcl_Size *length)
{
    FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, n);
    }
    bool ok = !std::ferror(in);
    std::fclose(in);
    if (!ok) {
        return false;
    }
    *value = static_cast<char *>(Tcl_Alloc(static_cast<unsigned>(text.size() + 1)));
    std::memcpy(*value, text.data(), text.size());
    (*value)[text.size()] = '\0';
    *length = static_cast<Tcl_Size>(text.size());
    return true;
}

ClientData
Dir_Open(const char *address)
{
    if (address == nullptr || *address == '\0') {
        return nullptr;
    }
    if (mkdir(address, 0777) != 0 && errno != EEXIST) {
        return nullptr;
    }
    struct stat info;
    if (stat(address, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return nullptr;
    }
    auto *store = new Dir_Store;
    store->directory = address;
    return store;
}

int
Dir_Get(ClientData handle, const char *key, char **value, Tcl_Size *length)
{
    auto *store = static_cast<Dir_Store *>(handle);
    return Dir_ReadFile(store->directory + "/" + Dir_FileName(key), value, length) ? 0 : 1;
}

// Writes a temporary file and renames it over the key's file, so a reader
// (or a crash) never sees half a value.
int
Dir_Put(ClientData handle, const char *key, const char *value, Tcl_Size length)
{
    auto *store = static_cast<Dir_Store *>(handle);
    std::string path = store->directory + "/" + Dir_FileName(key);
    std::string temporary = store->directory + "/.new-" + Dir_FileName(key);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        return Dir_Fail(store, "can't write \"" + temporary + "\"");
    }
    ssize_t written = write(fd, value, static_cast<size_t>(length));
    if (close(fd) != 0 || written != length) {
        unlink(temporary.c_str());
        return Dir_Fail(store, "can't write \"" + temporary + "\"");
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return Dir_Fail(store, "can't replace \"" + path + "\"");
    }
    return 0;
}

// Delivers the next key of the walk that has a file of ours, or ends it.
int
Dir_NextKey(ClientData handle, char **key, char **value, Tcl_Size *length)
{
    auto *store = static_cast<Dir_Store *>(handle);
    while (store->walk != nullptr) {
        struct dirent *entry = readdir(store->walk);
        if (entry == nullptr) {
            closedir(store->walk);
            store->walk = nullptr;
            break;
        }
        if (entry->d_name[0] == '.' || !Dir_KeyOf(entry->d_name, &store->walkKey)) {
            continue;
        }
        if (Dir_ReadFile(store->directory + "/" + entry->d_name, value, length)) {
            *key = store->walkKey.data();
            return 0;
        }
    }
    return 1;
}

int
Dir_FirstKey(ClientData handle, char **key, char **value, Tcl_Size *length)
{
    auto *store = static_cast<Dir_Store *>(handle);
    if (store->walk != nullptr) {
        closedir(store->walk);
    }
    store->walk = opendir(store->directory.c_str());
    return Dir_NextKey(handle, key, value, length);
}

int
Dir_Remove(ClientData handle, const char *key)
{
    auto *store = static_cast<Dir_Store *>(handle);
    std::string path = store->directory + "/" + Dir_FileName(key);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Dir_Fail(store, "can't remove \"" + path + "\"");
    }
    return 0;
}

int
Dir_Close(ClientData handle)
{
    auto *store = static_cast<Dir_Store *>(handle);
    if (store->walk != nullptr) {
        closedir(store->walk);
    }
    delete store;
    return 0;
}

void
Dir_FreeValue(char *value)
{
    Tcl_Free(value);
}

const char *
Dir_LastError(ClientData handle)
{
    return static_cast<Dir_Store *>(handle)->error.c_str();
}

// What the program does, as a Tcl script: the store directory is $dir.
constexpr const char script[] = R"tcl(
    puts "Thread [package provide Thread], linked into this program"

    # What an earlier run left in the store comes back with the binding.
    tsv::array bind settings dir:$dir
    set before [lsort -stride 2 [tsv::array get settings]]
    puts "bound settings to dir:$dir, loaded [expr {[llength $before] / 2}] keys: $before"

    # Written through to the key's file at once, by this thread or any other.
    set runs [expr {[tsv::get settings runs previous] ? $previous + 1 : 1}]
    tsv::set settings runs $runs
    set worker [thread::create -joinable {
        tsv::set settings "greeting/en" "hello, world"
        tsv::lappend settings threads [thread::id]
    }]
    thread::join $worker
    tsv::set settings scratch "soon gone"
    tsv::unset settings scratch
    set files [lsort [glob -nocomplain -tails -directory $dir *]]
    puts "run $runs wrote runs, greeting/en and threads: [llength $files] files in the store"
    set f [open [file join $dir [binary encode hex runs]]]
    puts "the file of runs holds [read $f]"
    close $f

    # Another array bound to the same directory reads what the first wrote.
    tsv::array unbind settings
    tsv::unset settings
    tsv::array bind again dir:$dir
    puts "bound again to the same directory:"
    foreach key [lsort [tsv::array names again]] {
        set value [tsv::get again $key]
        if {$key eq "threads"} {
            set value "[llength $value] thread ids"
        }
        puts "  $key = $value"
    }

    # A write the store refuses fails with the store's own text; the value
    # stays in memory. (A directory where the key's file would go blocks it.)
    set blocker [file join $dir [binary encode hex blocked]]
    file mkdir $blocker
    catch {tsv::set again blocked yes} message
    puts "a refused write: [string map [list $dir <dir>] $message]"
    puts "  in memory all the same: blocked = [tsv::get again blocked]"
    file delete -- $blocker
    tsv::unset again blocked
    tsv::array unbind again

    # Refused bindings say why.
    catch {tsv::array bind broken dir:} message
    puts "binding to an empty address: $message"
)tcl";

// The usage line, on standard error for a bad argument or on standard
// output when asked for.
void
Usage(FILE *to, const char *program)
{
    std::fprintf(to, "usage: %s <directory>  (the store: one file per key, made if missing)\n",
                 program);
}

// Checks the store directory before anything is made: an existing
// directory, or a missing one whose parent exists (made here). False, with
// one line on standard error, otherwise.
bool
PrepareDirectory(const char *program, const char *path)
{
    struct stat info;
    if (stat(path, &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "%s: \"%s\" is not a directory\n", program, path);
            return false;
        }
        return true;
    }
    if (errno != ENOENT || mkdir(path, 0777) != 0) {
        std::fprintf(stderr, "%s: can't make the store directory \"%s\": %s\n", program, path,
                     std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int
main(int argc, char **argv)
{
    const char *program = "embed_store";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout, program);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "%s: %s\n", program,
                     argc < 2 ? "no store directory given" : "too many arguments");
        Usage(stderr, program);
        return 2;
    }
    if (argv[1][0] == '-' || argv[1][0] == '\0') {
        std::fprintf(stderr, "%s: \"%s\" is not a directory name (for a directory named so, write ./%s)\n",
                     program, argv[1], argv[1]);
        Usage(stderr, program);
        return 2;
    }
    if (!PrepareDirectory(program, argv[1])) {
        return 1;
    }
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    // The package sets up its stubs table here, before any other entry of it
    // (Sv_AddStoreHandler included) is called.
    if (Tcl_Init(interp) != TCL_OK || Thread_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "%s: can't initialise Tcl and the package: %s\n", program,
                     Tcl_GetStringResult(interp));
        return 1;
    }
    // Lets "package require Thread" and "load {} Thread" find the linked-in copy.
    Tcl_StaticPackage(interp, "Thread", Thread_Init, Thread_SafeInit);

    SvStoreHandler handler = {};
    handler.typeName = "dir";
    handler.openStore = Dir_Open;
    handler.getValue = Dir_Get;
    handler.putValue = Dir_Put;
    handler.firstKey = Dir_FirstKey;
    handler.nextKey = Dir_NextKey;
    handler.removeKey = Dir_Remove;
    handler.closeStore = Dir_Close;
    handler.freeValue = Dir_FreeValue;
    handler.lastError = Dir_LastError;
    Sv_AddStoreHandler(&handler);

    int code = TCL_OK;
    if (Tcl_SetVar(interp, "dir", argv[1], TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
        code = TCL_ERROR;
    } else {
        code = Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL);
    }
    if (code != TCL_OK) {
        // The message alone, on one line: the script's stack is of no use
        // to whoever runs the program.
        std::string message = Tcl_GetStringResult(interp);
        for (char &c : message) {
            if (c == '\n') {
                c = ' ';
            }
        }
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    }
    Tcl_DeleteInterp(interp);
    Tcl_Finalize();
    return code == TCL_OK ? 0 : 1;
}

#pragma once

// A dpkg database written by hand into a test's folder, in the formats dpkg itself writes:
// "status" stanzas, "info/<package>.list" (absolute paths), "info/<package>.md5sums" (digest, two
// spaces, path without its leading "/") and "diversions" (three lines each). Like dpkg, every
// change writes a new file and renames it into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tovrin::test {

class DpkgDatabase {
  public:
    struct File {
        std::filesystem::path path;
        std::string md5;
        bool listed = true;  // false: only the checksum list still names it
    };

    explicit DpkgDatabase(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_ / "info");
        writeStatus();
    }

    const std::filesystem::path& folder() const { return folder_; }

    // Installs a package, or replaces the installed one of that name. `infoName` is the package
    // name, or "name:architecture" for a package of several architectures.
    void add(const std::string& infoName, const std::string& version, const std::vector<File>& files,
             const std::string& state = "install ok installed", const std::string& architecture = "amd64") {
        const std::string name = infoName.substr(0, infoName.find(':'));
        stanzas_[infoName] = "Package: " + name + "\nStatus: " + state +
                             "\nPriority: optional\nArchitecture: " + architecture + "\nVersion: " + version +
                             "\nDescription: a test package\n continued description\n";
        std::string list = "/.\n";
        std::string sums;
        for (const File& file : files) {
            if (file.listed) list += file.path.parent_path().string() + "\n" + file.path.string() + "\n";
            sums += file.md5 + "  " + file.path.relative_path().string() + "\n";
        }
        replace(folder_ / "info" / (infoName + ".list"), list);
        replace(folder_ / "info" / (infoName + ".md5sums"), sums);
        writeStatus();
    }

    void remove(const std::string& infoName) {
        stanzas_.erase(infoName);
        std::filesystem::remove(folder_ / "info" / (infoName + ".list"));
        std::filesystem::remove(folder_ / "info" / (infoName + ".md5sums"));
        writeStatus();
    }

    // Ends the wait of a reader stopped at a package's file list made a pipe by stall(), when it
    // goes: it opens the pipe for writing (waiting for that reader if it is not there yet).
    class Stall {
      public:
        explicit Stall(std::filesystem::path list) : list_(std::move(list)) {}
        ~Stall() { ::close(::open(list_.c_str(), O_WRONLY | O_CLOEXEC)); }
        Stall(const Stall&) = delete;
        Stall& operator=(const Stall&) = delete;

      private:
        std::filesystem::path list_;
    };

    // Installs a package whose file list is a pipe, so that whoever reads every file list (a full
    // index build) stops there until the returned Stall goes.
    Stall stall(const std::string& infoName) {
        add(infoName, "1", {{"/usr/bin/" + infoName + "-tool", std::string(32, '1')}});
        const std::filesystem::path list = folder_ / "info" / (infoName + ".list");
        std::filesystem::remove(list);
        ::mkfifo(list.c_str(), 0600);
        return Stall(list);
    }

    void divert(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& by) {
        diversions_ += from.string() + "\n" + to.string() + "\n" + by + "\n";
        replace(folder_ / "diversions", diversions_);
    }

  private:
    static void replace(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream(path.string() + "-new") << contents;
        std::filesystem::rename(path.string() + "-new", path);
    }
    void writeStatus() {
        std::string status;
        for (const auto& [name, stanza] : stanzas_) status += stanza + "\n";
        replace(folder_ / "status", status);
    }

    std::filesystem::path folder_;
    std::map<std::string, std::string> stanzas_;
    std::string diversions_;
};

}  // namespace tovrin::test

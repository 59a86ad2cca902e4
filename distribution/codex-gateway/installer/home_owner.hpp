// Root running for a home that belongs to another user (a fleet tool, or
// sudo -E) acts as that user: a link in the home then reaches only what the
// user could reach, and the files the run makes are the user's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "system.hpp"

namespace installer {

// When root runs and HOME belongs to another user, becomes that user for
// good; "cannot act as the owner of <home>: <reason>" when that fails.
// Otherwise, or without HOME, changes nothing.
[[nodiscard]] MaybeError actAsHomeOwner(System& system);

enum class HomeMustExist { yes, no };

// What -user needs, as its usage line says.
std::string_view userOptionNote();

// -user NAME: root takes the user's home and login shell from the user
// database, drops its own ZDOTDIR, XDG_CONFIG_HOME and CODEX_HOME, and acts
// as that user (their uid, primary and supplementary groups). With
// HomeMustExist::yes a home that is not there is refused first.
[[nodiscard]] MaybeError actForUser(System& system, const std::string& name,
                                    HomeMustExist mustExist);

// Root with a HOME that does not exist (a mistyped name in a fleet script)
// would make that folder, owned by root, and put the key in it: refused.
[[nodiscard]] MaybeError homeMustExistForRoot(const System& system);

// Root acting for nobody (its own home) with a CODEX_HOME, ZDOTDIR or
// XDG_CONFIG_HOME that another user owns would make that user's files
// root's and follow that user's links: refused, naming the variable.
[[nodiscard]] MaybeError foreignFoldersForRoot(const System& system);

// Root acting for nobody writes the stores as root: a folder on the way to
// one of `paths`, or to where its link leads, that another user owns lets
// that user swap in a link to any file of root's. Refused, naming the
// folder: "<folder> belongs to <user>: run as that user, or use -user".
[[nodiscard]] MaybeError foreignStoreFoldersForRoot(const System& system,
                                                    const std::vector<std::string>& paths);

}  // namespace installer

# install targets
#   make install [PREFIX=/usr/local] [DESTDIR=/stage]
#   make uninstall [DESTDIR=/stage]    removes what the last install put there,
#                                      and the directories it created if empty
#   make pot                           refreshes po/ruvo.pot from the sources
#   make update-po                     merges po/ruvo.pot into every po/*.po
PREFIX    ?= /usr/local
LOCALEDIR ?= $(PREFIX)/share/locale
DESTDIR   ?=
POT       ?= po/ruvo.pot
RUVO_VERSION := $(shell sed -n '/^project/s/.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The programs look for their catalogs at the locale directory compiled in,
# so the build is configured for the prefix it will be installed under.
override CMAKE_FLAGS += -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DRUVO_LOCALEDIR=$(LOCALEDIR)

.PHONY: install uninstall pot update-po

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

# The help pieces and check names sit in tables marked N_; they are printed
# with puts, so a "% of" in them is no printf directive.
XGETTEXT_FLAGS = --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ \
	--flag=N_:1:no-c-format --add-comments=TRANSLATORS: --sort-by-file \
	--package-name=Ruvotools --package-version=$(RUVO_VERSION) \
	--msgid-bugs-address=ruvotools-bugs@example.org

pot:
	@mkdir -p $(dir $(POT))
	@xgettext $(XGETTEXT_FLAGS) -o $(POT) $(sort $(wildcard src/*/*.cpp src/*/*.h))

update-po: pot
	@for po in po/*.po; do msgmerge --quiet --update --backup=none $$po $(POT) || exit 1; done

# deb: the Debian package, built from a copy of the tree in DEB_DIR/src so
# that the source tree stays as it was, into DEB_DIR; lintian then checks it
# and fails the target on any error or warning, overrides ignored.
DEB_DIR ?= $(BUILD)/deb

.PHONY: deb deb-packages

deb-packages:
	@sh scripts/packages.sh deb

deb: deb-packages
	@sh scripts/deb.sh "$(DEB_DIR)" $(JOBS)

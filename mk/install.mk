# install targets

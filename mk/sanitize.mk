# sanitize targets

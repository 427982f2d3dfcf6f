# sanitize rules

-- +goose Up
UPDATE account_default_settings SET int_value = 1 WHERE setting = 'incoming_filtration_enabled';

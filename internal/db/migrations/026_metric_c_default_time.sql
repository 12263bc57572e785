-- A NULL time stamps the sample with the server's time (the start of the
-- transaction). Values that no JSON reader could get back (NaN, plus and
-- minus infinity) are refused as invalid input.

CREATE OR REPLACE FUNCTION "metric-c"(p_sensor_id UUID, p_channel TEXT, p_value DOUBLE PRECISION,
                                      p_unit TEXT DEFAULT NULL, p_time TIMESTAMPTZ DEFAULT now())
RETURNS TABLE (result_code INT)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_channel IS NULL OR p_channel = '' THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    IF p_value IN ('NaN'::DOUBLE PRECISION, 'Infinity'::DOUBLE PRECISION,
                   '-Infinity'::DOUBLE PRECISION) THEN
        result_code := 1003; RETURN NEXT; RETURN;
    END IF;
    INSERT INTO metrics (time, sensor_id, channel, value, unit)
    VALUES (COALESCE(p_time, now()), p_sensor_id, p_channel, p_value, p_unit);
    result_code := 0; RETURN NEXT;
END
$$;

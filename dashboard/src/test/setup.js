// Waits of the component tests end on what they wait for; the limit only
// stops a test that would hang, so it is generous for loaded machines.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 30_000 });

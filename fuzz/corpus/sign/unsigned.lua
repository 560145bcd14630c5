print('no trailer')
